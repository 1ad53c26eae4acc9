#include "shell/answer_continuation.h"

#include <gtest/gtest.h>

namespace vor::shell {
namespace {

// The digest an answer carries: of its bytes but the last.
std::string held_digest(std::string_view answer) { return continue_answer("", answer).digest; }

TEST(AnswerContinuation, AnAnswerContinuesTheHeldOneOnlyWhereItBeginsWithItsBytes) {
  const std::string held = R"([{"id":"a"},{"id":"b"}])";
  const std::string digest = held_digest(held);
  const std::string offer = std::to_string(held.size() - 1) + " " + digest;
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(held_digest(held + "x"), held_digest(held + "y"));  // the last byte is left out

  struct Case {
    std::string offer;
    std::string answer;
    std::optional<std::size_t> at;
  };
  for (const Case& c : {
           Case{offer, R"([{"id":"a"},{"id":"b"},{"id":"c"}])", held.size() - 1},
           Case{offer, held, held.size() - 1},                      // nothing new: only the bracket goes
           Case{offer, R"([{"id":"a"},{"id":"B"},{"id":"c"}])", {}},  // an earlier entry changed
           Case{offer, R"([{"id":"a"}])", {}},                       // shorter than what is held
           Case{"0 " + held_digest("x"), held, {}},
           Case{std::to_string(held.size()) + " " + held_digest(held + "]"), held, {}},  // no rest to send
           Case{std::to_string(held.size() - 1) + " " + held_digest("[]"), held, {}},
           Case{std::to_string(held.size() - 1) + digest, held, {}},
           Case{" " + digest, held, {}},
           Case{"12x " + digest, held, {}},
           Case{"-1 " + digest, held, {}},
           Case{"99999999999999999999999 " + digest, held, {}},
           Case{std::to_string(held.size() - 1) + " " + digest.substr(1), held, {}},
           Case{"", held, {}},
       }) {
    const Continuation got = continue_answer(c.offer, c.answer);
    EXPECT_EQ(got.from, c.at) << c.offer << " / " << c.answer;
    // Whatever the offer, the answer carries its own digest.
    EXPECT_EQ(got.digest, held_digest(c.answer)) << c.offer << " / " << c.answer;
  }
}

}  // namespace
}  // namespace vor::shell
