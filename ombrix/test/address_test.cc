// Public IP addresses: the untouched associate record, job waiting, lenient release replies
// and the by-id lookup.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// With waiting on, the address comes from the job's result; with it off, the reply carries the job
// id and the address stays empty.
TEST(Address, AssociateAndDisassociate) {
  for (bool wait : {true, false}) {
    CommandFixture f(wait);
    auto& as = *f.client->Address;
    f.On("associateIpAddress", R"({"jobid":"j1","id":"ip1"})");
    f.Done("j1", R"({"ipaddress":{"id":"ip1","ipaddress":"1.2.3.4","vlanid":"v"}})");
    auto r = as.AssociateIpAddress(as.NewAssociateIpAddressParams());
    ASSERT_TRUE(r) << r.error->Message();
    EXPECT_EQ(r->JobID, "j1");
    EXPECT_EQ(r->Ipaddress, wait ? "1.2.3.4" : "");
    // No parameter was set, so none may show up in the recorded request.
    EXPECT_EQ(CommandFixture::Params(f.Sent("associateIpAddress")[0]), Params{});
    // A job query may be sent only when the client waits.
    EXPECT_EQ(f.Sent("queryAsyncJobResult").empty(), !wait);
  }
}

// The text must be exactly "true" to count as success: "TRUE" decodes without error but gives
// false. A bare true is accepted too, while the number 1 fails the whole call.
TEST(Address, ReleaseSuccessTexts) {
  struct Case {
    std::string success;
    bool ok;
    bool want;
  };
  const Case cases[] = {{R"("true")", true, true}, {R"("false")", true, false}, {R"("TRUE")", true, false},
                        {"true", true, true}, {"1", false, false}};
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("releaseIpAddress", R"({"success":)" + c.success + "}");
    auto r = f.client->Address->ReleaseIpAddress(f.client->Address->NewReleaseIpAddressParams("ip1"));
    ASSERT_EQ(r.has_value(), c.ok) << c.success;
    // For a case that must fail, want is never compared.
    if (r) {
      EXPECT_EQ(r->Success, c.want) << c.success;
    }
  }
}

TEST(Address, ListAndLookup) {
  CommandFixture f;
  auto& as = *f.client->Address;
  auto p = as.NewListPublicIpAddressesParams();
  // A false that was set explicitly must still be sent, not dropped as a default.
  p.SetAllocatedonly(false);
  // Given as b, a but expected as a, b: indexes follow key order, not the order written here.
  p.SetTags({{"b", "2"}, {"a", "1"}});
  // An empty reply object is a valid empty list, with count 0 and no error.
  f.On("listPublicIpAddresses", "{}");
  auto r = as.ListPublicIpAddresses(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Count, 0);
  EXPECT_TRUE(r->PublicIpAddresses.empty());
  EXPECT_EQ(CommandFixture::Params(f.Sent("listPublicIpAddresses")[0]),
            (Params{{"allocatedonly", "false"}, {"tags[0].key", "a"}, {"tags[0].value", "1"},
                    {"tags[1].key", "b"}, {"tags[1].value", "2"}}));

  // Both items carry the same id, yet they still count as two, so the lookup reports an error and
  // returns no value.
  f.On("listPublicIpAddresses", R"({"count":2,"publicipaddress":[{"id":"ip1"},{"id":"ip1"}]})");
  auto l = as.GetPublicIpAddressByID("ip1");
  EXPECT_EQ(l.count, 2);
  EXPECT_FALSE(l.value.has_value());
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->Message(), "There is more then one result for PublicIpAddress UUID: ip1!");
}

}  // namespace
}  // namespace ombrix
