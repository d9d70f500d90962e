// libFuzzer entry for the rich-text reader of sticky packages: any bytes, no crash, no hang, no bad read.

#include "imports/RtfReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto document = Rtf::read(std::string_view(reinterpret_cast<const char*>(data), size));
    if (document) {
        // Touch what came out, so a bad length shows up under AddressSanitizer.
        volatile size_t sum = document->text.size();
        for (const Rtf::Attachment& attachment : document->attachments)
            sum = sum + attachment.name.size() + attachment.data.size();
        (void)sum;
    }
    return 0;
}
