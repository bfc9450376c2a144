#include "capture/capture.h"
namespace monotap::capture {
void getShareableContent(bool, bool, ContentCompletion completion) { completion({}, Error{"not yet"}); }
std::shared_ptr<Stream> makeStream(const ContentFilter&, const StreamConfiguration&, StreamDelegate&) { return nullptr; }
}
