#include "panel/state_json.hpp"

#include <gtest/gtest.h>

namespace lorn {
namespace {

TEST(StateJson, MembersOrderAndEscaping) {
  PanelStatus fresh{.phase = Phase::checking, .connection = ConnectionState::unknown};
  EXPECT_EQ(stateJson(fresh),
            "{\"phase\":\"checking\",\"connection\":\"unknown\",\"done\":0,\"total\":0}\n");
  PanelStatus done{
      .phase = Phase::ready, .connection = ConnectionState::online, .done = 512, .total = 512};
  EXPECT_EQ(stateJson(done),
            "{\"phase\":\"ready\",\"connection\":\"online\",\"done\":512,\"total\":512}\n");
  PanelStatus failed{.phase = Phase::failed,
                     .connection = ConnectionState::offline,
                     .done = -1,
                     .total = 9007199254740993,
                     .error = "<a href=\"x\">&</a>\\\n\t\x01\xE2\x80\xA8\xE2\x80\xA9 ok\xFF\xC3 é"};
  EXPECT_EQ(
      stateJson(failed),
      "{\"phase\":\"failed\",\"connection\":\"offline\",\"done\":-1,\"total\":9007199254740993,"
      "\"error\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\\\\\n\\t\\u0001"
      "\\u2028\\u2029 ok\\ufffd\\ufffd é\"}\n");
}

}  // namespace
}  // namespace lorn
