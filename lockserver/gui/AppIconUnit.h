#pragma once
// The program's own picture (a key card over a door), compiled in from packaging/lockserver.svg:
// the window icon of every window and the About picture.

#include <QIcon>
#include <QPixmap>
#include <QSize>

// Drawn at the usual icon sizes, so that no image plugin is needed at run time.
QIcon AppIcon();
// Drawn to fit `area` with its proportions kept.
QPixmap AppPicture(QSize area);
