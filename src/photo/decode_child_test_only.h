// The decode child's test-only actions (TestOnlyAction): what a child does in place of its request when
// a test asks, under the same limits and filter, so that the tests can show each way a child may fail
// or misbehave and what its confinement allows. Child side only; internal to the photo module.
#pragma once

#include <functional>
#include <string_view>

#include "photo/decode_protocol.h"

namespace photo {

// Sends one whole frame to the parent.
using FrameSender = std::function<void(std::string_view frame)>;

// Does what request.test_only asks. Returns true when the action has answered (or never returns), false
// when the request is still to be served as it stands (TestOnlyAction::chatter, none).
bool act_for_test(const DecodeRequest& request, const FrameSender& send);

}  // namespace photo
