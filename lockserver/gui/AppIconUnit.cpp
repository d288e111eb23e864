/*
 * Renders one SVG resource into pixmaps, at fixed square sizes or fitted to an area.
 */
#include "gui/AppIconUnit.h"

#include <QPainter>
#include <QSvgRenderer>

namespace {

const QString kIconResource = QStringLiteral(":/lockserver.svg");

QPixmap Render(QSvgRenderer& renderer, QSize size)
{
    QPixmap pixmap(size);
    // A new pixmap's content is undefined, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

}  // namespace

QIcon AppIcon()
{
    QSvgRenderer renderer(kIconResource);
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(Render(renderer, QSize(side, side)));
    return icon;
}

QPixmap AppPicture(QSize area)
{
    QSvgRenderer renderer(kIconResource);
    // A 100x200 drawing, say, fitted to 120x120 comes out as 60x120.
    return Render(renderer, renderer.defaultSize().scaled(area, Qt::KeepAspectRatio));
}
