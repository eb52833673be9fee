/*
 * Decides from one card's trigger values whether a click, double-click or function key suits it;
 * AnsweredKey works backwards, trying keys on KeyAnswers.
 */
#include "cards/CardRules.h"

#include "cards/uCards.h"

namespace CardRules {

CardFiring Click(int card, const CardTrigger& t)
{
    return CardFiring{card, t.Click && !t.DblClickNeeded};
}

CardFiring DblClick(int card, const CardTrigger& t)
{
    return CardFiring{card, t.Click && t.DblClickNeeded};
}

bool IsFunctionKey(int key)
{
    return key >= VK_F1 && key <= VK_F12;
}

bool KeyAnswers(const CardTrigger& t, int key, int shift)
{
    if (shift & ssAlt)
        return false;
    return ShortcutMatches(t.Shortcut, key, shift);
}

FunctionKeyPress AnsweredKey(const CardTrigger& t)
{
    // Plain comes before CTRL for each key, and the first match is returned.
    for (int key = VK_F1; key <= VK_F12; ++key)
        for (int shift : {0, int(ssCtrl)})
            if (KeyAnswers(t, key, shift))
                return FunctionKeyPress{key, shift};
    return {};
}

} // namespace CardRules
