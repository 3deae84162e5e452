// The icon as the program's Qt resource ":/MAINICON".
#include <QIcon>
#include <QImage>

#include <gtest/gtest.h>

namespace {

TEST(IconResource, IsThe32x32Icon)
{
    const QIcon icon(QStringLiteral(":/MAINICON"));
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
}

// The PNG in the resource shows the same pixels as MAINICON.ico, transparency
// included.
TEST(IconResource, ShowsThePictureOfTheWindowsIcon)
{
    const QImage resource = QImage(QStringLiteral(":/MAINICON")).convertToFormat(QImage::Format_ARGB32);
    const QImage windows = QImage(QStringLiteral(TOVRIN_ICON_FILE)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(resource.size(), QSize(32, 32));
    ASSERT_EQ(windows.size(), QSize(32, 32));
    EXPECT_EQ(qAlpha(resource.pixel(0, 0)), 0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb a = resource.pixel(x, y);
            const QRgb b = windows.pixel(x, y);
            if (qAlpha(a) == 0 && qAlpha(b) == 0)
                continue;  // transparent: the colour does not matter
            ASSERT_EQ(a, b) << x << "," << y;
        }
    }
}

}  // namespace
