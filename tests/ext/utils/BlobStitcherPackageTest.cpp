#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "varnel_ext_scan_studio/utils/blob_stitcher.h"

namespace bs = scan_studio::blob_stitcher;
namespace fs = std::filesystem;

// The build lays the package folder out beside the libraries; the module finds
// it there from its own location, and with it the shipped manifest.
TEST(BlobStitcherPackage, PackageRootIsThePackageFolderBesideTheLibrary) {
  ASSERT_TRUE(fs::exists(bs::package_root() / "extension.json"));
  EXPECT_TRUE(fs::equivalent(bs::package_root(), PACKAGE_BUILD_DIR));
  EXPECT_EQ(bs::ModelFileManager::instance().metadata_file,
            bs::package_root() / "model" / "chunks" / "stratamodel.meta.json");

  unsetenv(bs::MODEL_URL_ENV);
  const std::string url = bs::_resolve_model_download_url();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/varnel_ext_scan_studio/stratamodel")) << url;
}
