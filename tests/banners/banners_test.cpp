// The units' banners name the library as the build does: "brelvik" and the
// project's version, on one line.
#include <gtest/gtest.h>

#include <string>

#include "MD5.h"
#include "WSocket.h"

using namespace brelvik;

namespace {

void ExpectBanner(const std::string& banner, const std::string& component) {
  EXPECT_NE(banner.find(component), std::string::npos) << banner;
  EXPECT_NE(banner.find("brelvik V" BRELVIK_VERSION), std::string::npos) << banner;
  EXPECT_EQ(banner.find_first_of("\r\n"), std::string::npos) << banner;
}

TEST(Banners, SocketUnitNamesTheProjectVersion) { ExpectBanner(WSocketUnit::CopyRight, "TWSocket"); }

TEST(Banners, Md5UnitNamesTheProjectVersion) { ExpectBanner(MD5Unit::CopyRight, "MD5"); }

}  // namespace
