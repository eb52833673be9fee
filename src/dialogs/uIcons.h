// Pictures of the commands, drawn by the program (indices of the image list).
#pragma once

#include <QIcon>

QIcon AppCommandIcon(int index);
QIcon AppProgramIcon();
