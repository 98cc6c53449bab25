#pragma once
#if !defined(ROTATION_LAYER_PLATFORM)
#error "the platform sources' own: the layers above include platform/platform.h or platform/companion_platform.h"
#endif
// What the platform sources share: the primitives each defines for the
// code both have in common (platform_common.cpp and
// companion_platform_common.cpp), and the test hooks. Included by the
// platform sources alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

#if defined(ROTATION_TEST_HOOKS)
#include "platform_test_hooks.h"
#else
// Test builds make chosen calls fail and stop the clock; in the shipped
// programs these are constants, so they read no environment variable.
namespace testhooks {
constexpr int injectedError(const char* /*call*/, const char* /*file*/ = nullptr) { return 0; }
constexpr void noteOpened(std::intptr_t /*handle*/, const char* /*path*/) {}
constexpr void noteClosed(std::intptr_t /*handle*/) {}
constexpr const char* nameOf(std::intptr_t /*handle*/) { return nullptr; }
constexpr bool scriptedTicks(std::uint32_t& /*ticks*/) { return false; }
constexpr int queryMilliseconds(int usual) { return usual; }
constexpr bool pauseCounted(std::int64_t /*milliseconds*/) { return false; }
constexpr std::int64_t countedMilliseconds() { return 0; }
}  // namespace testhooks
#endif

namespace platform::detail {

/// One read of at most `size` bytes into `buffer`: `count` is 0 at the end
/// of the data. An interrupted read is made again.
Status readOnce(FileHandle file, unsigned char* buffer, std::size_t size, std::size_t& count);

/// One write of at most `size` bytes: `count` says how many the system took.
Status writeOnce(FileHandle file, const char* bytes, std::size_t size, std::size_t& count);

/// Writes every byte, an interrupted write made again (61 when the disk
/// takes none).
Status writeEvery(FileHandle file, const char* bytes, std::size_t size);

/// The same at `offset`, the file's position left where it is.
Status readOnceAt(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size,
                  std::size_t& count);
Status writeOnceAt(FileHandle file, std::uint64_t offset, const char* bytes, std::size_t size,
                   std::size_t& count);

/// Releases a handle.
Status closeHandle(FileHandle file);

/// The handles of standard output and standard error.
FileHandle standardOutput();
FileHandle standardError();

/// Records, at the start, that standard output was closed.
void noteStandardOutputClosed();

/// A name beside `target` that no other run uses: in the same directory, so
/// that the rename cannot cross file systems, in the one form isLeftover
/// knows: MARK NAME .PROCESS-ATTEMPT .new. False when it would not fit.
bool temporaryNameBeside(const SystemName& target, unsigned long process, unsigned attempt,
                         SystemName& temporary);

/// The longest name temporaryNameBeside can give for `target`, whatever the
/// process and the attempt: what decides whether a new name fits.
bool longestTemporaryNameBeside(const SystemName& target, SystemName& longest);

/// The attempts temporaryNameBeside takes: 0 to this, one less.
inline constexpr unsigned temporaryAttempts = 1000;

/// The device a name stands for on Windows ("NUL", "com1"), as the name
/// spells it; empty when it is none.
std::string_view deviceNameOf(std::string_view name);

/// The folder part of a path, separator kept ("" for none).
std::string_view folderPart(std::string_view path);

}  // namespace platform::detail
