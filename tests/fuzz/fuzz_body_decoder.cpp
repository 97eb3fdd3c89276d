// A compressed body however the network cuts it: fed in small pushes into small buffers, the
// decoder gives exactly the bytes and the verdict it gives for the body in one push, and never
// writes past the room it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "body_decoder.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kMostOutput = 1 << 20; // a body that decodes further is followed that far

struct Decoded {
    std::vector<std::uint8_t> bytes;
    bool damaged = false;
    bool complete = false;
    bool capped = false;
};

// Pushes of inPiece() bytes into buffers of outRoom() bytes, each buffer its own allocation so
// that a write past it is reported.
template <typename InPiece, typename OutRoom>
Decoded Run(rq7::BodyCoding coding, const std::uint8_t* body, std::size_t size, InPiece inPiece,
            OutRoom outRoom) {
    rq7::BodyDecoder decoder;
    decoder.Begin(coding);
    Decoded decoded;
    std::size_t at = 0;
    while (decoded.bytes.size() < kMostOutput) {
        const std::size_t piece = std::min(inPiece(), size - at);
        auto in = std::make_unique<std::uint8_t[]>(piece + 1);
        std::memcpy(in.get(), body + at, piece);
        const std::uint8_t* next = in.get();
        std::size_t left = piece;
        // One push is decoded as the transfer decodes it: into buffer after buffer until it
        // is used and nothing waits.
        do {
            const std::size_t room = outRoom();
            auto out = std::make_unique<std::uint8_t[]>(room);
            std::uint8_t* cursor = out.get();
            std::size_t free = room;
            if (!decoder.Decode(next, left, cursor, free)) {
                decoded.damaged = true;
                return decoded;
            }
            FUZZ_CHECK(free <= room && cursor == out.get() + (room - free));
            decoded.bytes.insert(decoded.bytes.end(), out.get(), cursor);
            FUZZ_CHECK(!decoder.OutputPending() || free == 0);
        } while ((left > 0 || decoder.OutputPending()) && decoded.bytes.size() < kMostOutput);
        at += piece;
        if (at == size) {
            break;
        }
    }
    decoded.capped = decoded.bytes.size() >= kMostOutput;
    decoded.complete = decoder.Complete();
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const rq7::BodyCoding coding = (data[0] & 3) == 0   ? rq7::BodyCoding::Identity
                                   : (data[0] & 3) == 1 ? rq7::BodyCoding::Gzip
                                                        : rq7::BodyCoding::Deflate;
    std::uint32_t state = data[1] | 1u;
    const auto small = [&state](std::uint32_t most) {
        state = state * 1103515245u + 12345u;
        return static_cast<std::size_t>(1 + (state >> 16) % most);
    };
    const std::uint8_t* body = data + 2;
    const std::size_t length = size - 2;

    const Decoded once = Run(
        coding, body, length, [&] { return length; }, [] { return kMostOutput; });
    const Decoded cut = Run(
        coding, body, length, [&] { return small(7); }, [&] { return small(13); });
    if (once.capped || cut.capped) {
        const std::size_t common = std::min(once.bytes.size(), cut.bytes.size());
        FUZZ_CHECK(std::equal(once.bytes.begin(), once.bytes.begin() + common, cut.bytes.begin()));
        return 0;
    }
    FUZZ_CHECK(once.damaged == cut.damaged);
    if (!once.damaged) {
        FUZZ_CHECK(once.bytes == cut.bytes);
        FUZZ_CHECK(once.complete == cut.complete);
    }
    if (coding == rq7::BodyCoding::Identity) {
        FUZZ_CHECK(once.bytes.size() == length &&
                   std::equal(body, body + length, once.bytes.begin()));
    }
    return 0;
}
