// Writes seed documents for the fuzzer with our own writer, one file per text, into the given folder.

#include "imports/RtfWriter.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Passes each seed's text and optional picture reference to Rtf::write and saves the result to
// folder/writer-<index>.rtf in binary mode. It needs exactly one argument, the folder, and returns
// 2 without it. It stops with 1 at the first file that fails.
int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string folder = argv[1];
    struct Seed {
        std::string text;
        std::optional<Rtf::PictureRef> picture;
    };
    const std::vector<Seed> seeds = {
        {"전화할 곳\n인쇄소에 견적 다시 받기\n목요일 택배 받는 시간 확인", std::nullopt},
        {"포스터 색 후보\n올리브 · 크림 · 짙은 남색", Rtf::PictureRef{"picture.png", 64, 48}},
        {"braces {} and \\ backslash\ttab", std::nullopt},
        {"emoji 😀 café — “quotes”", Rtf::PictureRef{"그림 파일.jpeg", 1, 1}},
        {"", std::nullopt},
    };
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(folder + "/writer-" + std::to_string(i) + ".rtf", std::ios::binary);
        out << Rtf::write(seeds[i].text, seeds[i].picture);
        // The stream's state after the insertion catches both a failed open, such as a missing
        // folder, and a failed write.
        if (!out)
            return 1;
    }
    return 0;
}
