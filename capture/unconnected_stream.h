// A stream for a display that came with no session: there is nothing to
// capture it through, and starting it fails with `why`.
#pragma once

#include <string>
#include <utility>

#include "capture/capture.h"

namespace monotap::capture {

class UnconnectedStream final : public Stream {
public:
    explicit UnconnectedStream(std::string why) : why_(std::move(why)) {}
    std::optional<Error> addStreamOutput(StreamOutput&, OutputType, SerialQueue&) override { return std::nullopt; }
    void startCapture(StartCompletion completion) override { completion(Error{why_}); }

private:
    std::string why_;
};

}  // namespace monotap::capture
