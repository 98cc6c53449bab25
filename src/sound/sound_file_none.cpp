// A build without libsndfile (the static tarball, the Windows programs):
// it reads and writes no sound file, and says so.

#include "sound/sound_file.h"

#include <utility>

namespace sound {

namespace {

// Nothing is ever opened here, so every call, given the state it never
// has, says why.
Problem without(const void* /*state*/)
{
    return reason("this build converts nothing (it is built without libsndfile)");
}

}  // namespace

bool canConvert()
{
    return false;
}

bool ffmpegInstalled()
{
    return false;
}

struct Decoder::State {
    StreamInfo info;
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&& other) noexcept = default;
Decoder& Decoder::operator=(Decoder&& other) noexcept = default;

Problem Decoder::open(const platform::File& /*file*/, Decoder& /*decoder*/)
{
    return without(nullptr);
}

const StreamInfo& Decoder::info() const
{
    return state_->info;
}

Problem Decoder::read(float* /*buffer*/, std::size_t /*frames*/, std::size_t& got)
{
    got = 0;
    return without(state_.get());
}

Problem Decoder::read(std::int16_t* /*buffer*/, std::size_t /*frames*/, std::size_t& got)
{
    got = 0;
    return without(state_.get());
}

Problem Decoder::took(std::int64_t /*read*/, std::size_t& got)
{
    got = 0;
    return without(state_.get());
}

Problem Decoder::rewind()
{
    return without(state_.get());
}

// A member for the build with libsndfile, whose decoder may seek.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
bool Decoder::seekable() const
{
    return false;
}

Problem Decoder::another(Decoder& /*decoder*/) const
{
    return without(state_.get());
}

Problem Decoder::seek(std::uint64_t /*frame*/)
{
    return without(state_.get());
}

Problem WavWriter::header(std::uint32_t /*channels*/, std::uint32_t /*rate*/, const InfoStrings& /*info*/,
                          std::uint64_t /*frames*/, std::string& header)
{
    header.clear();
    return without(nullptr);
}

std::uint64_t wavHeaderBytes(std::uint32_t /*channels*/, const InfoStrings& /*info*/)
{
    return 0;
}

std::uint64_t mostWavFrames(std::uint32_t /*channels*/, const InfoStrings& /*info*/)
{
    return 0;
}

struct WavWriter::State {};

WavWriter::WavWriter() = default;
WavWriter::~WavWriter() = default;
WavWriter::WavWriter(WavWriter&& other) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept = default;

Problem WavWriter::open(const platform::File& /*file*/, std::uint32_t /*channels*/, std::uint32_t /*rate*/,
                        const InfoStrings& /*info*/, WavWriter& /*writer*/)
{
    return without(nullptr);
}

Problem WavWriter::write(const std::int16_t* /*samples*/, std::size_t /*frames*/)
{
    return without(state_.get());
}

Problem WavWriter::finish(std::uint64_t& size)
{
    size = 0;
    return without(state_.get());
}

}  // namespace sound
