#include "player.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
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

// No server: the player's own words, and the reason.
TEST(Player, WithoutASoundServerItSaysSo)
{
    if (!sound::canPlay() || platform::isWindows) {
        GTEST_SKIP() << "the desktop's event sounds alone have a sound server";
    }
    const char* before = std::getenv("PULSE_SERVER");
    const std::string saved = before != nullptr ? before : "";
    setEnvironment("PULSE_SERVER", "unix:/nonexistent/rotation-no-server");
    // The content is never looked at without a server to play it.
    const sound::Problem problem = sound::play("RIFF", 1.0);
    if (before != nullptr) {
        setEnvironment("PULSE_SERVER", saved.c_str());
    } else {
        setEnvironment("PULSE_SERVER", nullptr);
    }
    ASSERT_TRUE(problem.failed());
    EXPECT_NE(problem.why.find("no sound server takes event sounds here"), std::string::npos) << problem.why;
}

}  // namespace
