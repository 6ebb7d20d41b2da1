/*
 * Checks that errors are matched by identity and not by text, and that the provider registry turns
 * a name and an optional configuration file into a provider or an error. The registry test
 * registers one factory and then drives it with no file, a refused file, an accepted file and a
 * missing one.
 */
#include "cloudprovider/cloud.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_cloud.h"

namespace cloudprovider {
namespace {

TEST(Errors, IdentityAndText) {
  EXPECT_EQ(InstanceNotFound().Message(), "instance not found");
  EXPECT_EQ(NotImplemented().Message(), "unimplemented");
  EXPECT_TRUE(base::Error::Wrap("x", InstanceNotFound()).Is(InstanceNotFound()));
  // The text equals that of InstanceNotFound, yet it must not match, whereas the wrapped one above
  // still does.
  EXPECT_FALSE(base::Error::New("instance not found").Is(InstanceNotFound()));
}

TEST(Registry, UnknownEmptyExternalAndFactoryErrors) {
  RegisterCloudProvider("reg-ok", [](std::istream* in) -> base::Result<std::shared_ptr<Interface>> {
    // An empty path has to arrive here as a null stream: an empty but present stream would read as
    // "" and be refused, failing the no_stream case.
    if (in) {
      std::string s((std::istreambuf_iterator<char>(*in)), {});
      if (s != "cfg") return base::Fail("bad config " + s);
    }
    return std::make_shared<testing::FakeCloud>();
  });
  auto unknown = InitCloudProvider("nope", "");
  ASSERT_FALSE(unknown);
  // The message names what this program registers, so that the fix is plain.
  EXPECT_EQ(unknown.error().Message().rfind("unknown cloud provider \"nope\" (this program provides ", 0), 0u)
      << unknown.error().Message();
  EXPECT_NE(unknown.error().Message().find("\"reg-ok\""), std::string::npos);
  for (const char* none : {"", "external"}) {
    auto r = InitCloudProvider(none, "");
    // Success with a null provider, so a caller has to test the pointer as well as the result.
    ASSERT_TRUE(r) << none;
    EXPECT_EQ(*r, nullptr);
  }
  auto no_stream = InitCloudProvider("reg-ok", "");
  ASSERT_TRUE(no_stream);
  EXPECT_NE(*no_stream, nullptr);

  // The process id keeps test processes running at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "/cloud_test_" + std::to_string(::getpid()) + ".conf";
  { std::ofstream(path) << "other"; }
  auto bad = InitCloudProvider("reg-ok", path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not init cloud provider \"reg-ok\": bad config other (cloud-config file " + path + ")");
  { std::ofstream(path) << "cfg"; }
  EXPECT_TRUE(InitCloudProvider("reg-ok", path));
  auto missing = InitCloudProvider("reg-ok", path + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("couldn't open cloud provider configuration"), std::string::npos);
}

}  // namespace
}  // namespace cloudprovider
