// A label that shows a changing reading (the countdown) keeps a fixed
// accessible name; screen readers read the reading itself as its text.
#pragma once

#include <QString>

class QLabel;

void SetReadoutName(QLabel* label, const QString& name);
