#include "sound/player.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "scripted_platform.h"
#include "sound_fixtures.h"

namespace {

// A sound is waited for as long as it lasts, with room for a server to
// start it, and never for ever.
TEST(Player, WaitsAsLongAsTheSoundLastsAndABitMore)
{
    EXPECT_DOUBLE_EQ(sound::playingBound(0.0), 10.0);
    EXPECT_DOUBLE_EQ(sound::playingBound(180.0), 10.0 + 198.0);
    EXPECT_GT(sound::playingBound(3.0), 3.0);
    EXPECT_DOUBLE_EQ(sound::playingBound(std::nullopt), 600.0);
}

// The whole play, a late server's wait included, is stopped past its bound
// whatever the player's library waits on.
TEST(Player, TheWholePlayIsBoundedByTheServersWaitAndTheSoundsBound)
{
    EXPECT_DOUBLE_EQ(sound::wholePlayBound(0.0), 10.0 + 10.0 + 5.0);
    EXPECT_DOUBLE_EQ(sound::wholePlayBound(180.0), 10.0 + sound::playingBound(180.0) + 5.0);
    EXPECT_DOUBLE_EQ(sound::wholePlayBound(std::nullopt), 10.0 + 600.0 + 5.0);
}

// No server: the player's own words, and the reason, after the server's
// bounded wait (counted by the test build's clock, not slept).
TEST(Player, WithoutASoundServerItSaysSo)
{
    if (!sound::canPlay() || platform::isWindows) {
        GTEST_SKIP() << "the desktop's event sounds alone have a sound server";
    }
    const char* before = std::getenv("PULSE_SERVER");
    const std::string saved = before != nullptr ? before : "";
    setEnvironment("PULSE_SERVER", "unix:/nonexistent/rotation-no-server");
    const ScriptedPlatform clock("1");
    // The content is never looked at without a server to play it.
    const std::int64_t pausedBefore = testhooks::countedMilliseconds();
    const sound::Problem problem = sound::play("RIFF", 1.0);
    const std::int64_t waited = testhooks::countedMilliseconds() - pausedBefore;
    if (before != nullptr) {
        setEnvironment("PULSE_SERVER", saved.c_str());
    } else {
        setEnvironment("PULSE_SERVER", nullptr);
    }
    ASSERT_TRUE(problem.failed());
    EXPECT_NE(problem.why.find("no sound server takes event sounds here (none came within 10 seconds)"),
              std::string::npos)
        << problem.why;
    // Tried again every quarter second for ten, not given up at once nor
    // waited on for ever.
    EXPECT_GE(waited, 10'000);
    EXPECT_LT(waited, 10'500);
}

}  // namespace
