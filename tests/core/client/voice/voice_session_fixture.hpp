#pragma once
// The devserver with three accounts in one channel whose first room is the voice room, and
// clients of them made on demand.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "devserver/devserver_fixture.hpp"
#include "voice_client.hpp"
#include "voice_test_access.hpp"

namespace mervik::test {

class VoiceSessionTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    const char* names[] = {"Анна", "Борис", "Вера"};
    for (int i = 0; i < 3; ++i)
      accounts_.push_back(account(std::string("voice") + char('a' + i) + "@example.org", names[i]));
    auto channel =
        server().chat().createChannel(accounts_[0].id, "Эфирная", {"Голос"}, {accounts_[1].id, accounts_[2].id});
    ASSERT_TRUE(channel.has_value());
    room_ = server().chat().roomsOf(*channel).at(0);
  }
  void TearDown() override {
    clients_.clear();
    DevServerFixture::TearDown();
  }

  // A connected client of account `i`; the fixture ends it before the server.
  std::shared_ptr<VoiceClient> member(std::size_t i, VoiceClient::Filter filter = {},
                                      std::chrono::milliseconds sampleInterval = std::chrono::seconds(5)) {
    auto c =
        std::make_shared<VoiceClient>(server().chatUrl(), accounts_.at(i).token, std::move(filter), sampleInterval);
    c->connect();
    clients_.push_back(c);
    return c;
  }

  // Every member sends a frame each 20 ms (the capture rhythm) until `done` holds, for
  // VoiceClient::kWait at most; true when it held.
  static bool all(std::initializer_list<VoiceClient*> members, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + VoiceClient::kWait;
    for (std::uint32_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      for (VoiceClient* m : members) EXPECT_TRUE(m->sendFrame(n));
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  static bool both(VoiceClient& a, VoiceClient& b, const std::function<bool()>& done) { return all({&a, &b}, done); }

  std::vector<Account> accounts_;
  std::string room_;
  std::vector<std::shared_ptr<VoiceClient>> clients_;
};

}  // namespace mervik::test
