// The named icons of the main window.
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include "varnel_ext_scan_studio/ScanStudio.h"

namespace scan_studio {
namespace {

// Checks ScanStudio::getIcon by exact name. Each of the fifteen listed names gives a non-null icon
// with exactly one square size: 32 pixels for reset, OFF and ON, and 48 for the rest. Names
// differing only in case, and the empty name, give a null icon. Two calls for the same name give
// icons with different cache keys but the same 48-pixel image.
TEST(NamedIcons, FifteenNamesWithTheirSizes) {
  const std::pair<const char*, int> icons[] = {
      {"windowIcon", 48}, {"hlayout", 48},       {"vlayout", 48},       {"fast", 48},   {"slow", 48},
      {"normalSize", 48}, {"reset", 32},         {"OFF", 32},           {"ON", 32},     {"run", 48},
      {"run-disabled", 48}, {"transpose-on", 48}, {"transpose-off", 48}, {"expand", 48}, {"collapse", 48}};
  for (const auto& [name, size] : icons) {
    const QIcon icon = ScanStudio::getIcon(name);
    ASSERT_FALSE(icon.isNull()) << name;
    ASSERT_EQ(icon.availableSizes().size(), 1) << name;
    EXPECT_EQ(icon.availableSizes().first(), QSize(size, size)) << name;
  }
}

TEST(NamedIcons, NamesAreExactAndEachCallIsANewIcon) {
  for (const char* name : {"Reset", "on", "", "windowicon"}) EXPECT_TRUE(ScanStudio::getIcon(name).isNull()) << name;
  const QIcon a = ScanStudio::getIcon("run");
  const QIcon b = ScanStudio::getIcon("run");
  // Different cache keys mean each call builds its own QIcon rather than handing back a shared
  // one.
  EXPECT_NE(a.cacheKey(), b.cacheKey());
  EXPECT_EQ(a.pixmap(48).toImage(), b.pixmap(48).toImage());
}

}  // namespace
}  // namespace scan_studio
