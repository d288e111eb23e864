// The program's own picture: compiled in, drawn at every icon size, and shown in the About box.

#include <QImage>
#include <QLabel>
#include <gtest/gtest.h>

#include "gui/AboutFormUnit.h"
#include "gui/AppIconUnit.h"
#include "gui/GuiTestSupport.h"

namespace {

// Share of pixels that are not transparent: an icon whose resource is missing draws nothing.
double CoveredShare(const QImage& image)
{
    int covered = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 128) ++covered;
    return double(covered) / (image.width() * image.height());
}

TEST(AppIconTest, DrawnAtEveryUsualSizeIncluding16Pixels)
{
    const QIcon icon = AppIcon();
    for (int side : {16, 32, 48, 256}) {
        const QImage image = icon.pixmap(side, side).toImage();
        EXPECT_EQ(image.size(), QSize(side, side));
        EXPECT_GT(CoveredShare(image), 0.4) << side;
    }
}

TEST(AppIconTest, IsTheAboutPictureWithinItsArea)
{
    TAboutForm about(InterfaceKind::Doorlock);
    const QPixmap picture = about.Image1->pixmap();
    ASSERT_FALSE(picture.isNull());
    EXPECT_LE(picture.width(), about.Image1->width());
    EXPECT_LE(picture.height(), about.Image1->height());
    // Large enough to be the picture of the box, not a small symbol.
    EXPECT_GE(picture.width(), 100);
    EXPECT_GT(CoveredShare(picture.toImage()), 0.4);
}

}  // namespace
