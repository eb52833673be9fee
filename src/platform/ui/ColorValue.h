// Colours as the program stores them: 0x00BBGGRR values, red in the low byte.
#pragma once

#include <QColor>

inline QColor ColorFromValue(int value)
{
    return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

inline int ColorToValue(const QColor& color)
{
    return color.red() | (color.green() << 8) | (color.blue() << 16);
}
