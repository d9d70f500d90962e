#pragma once
// Small JPEG copies of memo photos, embedded in mail bodies as data URIs.

#include <QString>

#include <optional>

namespace ThumbMaker {

// "data:image/jpeg;base64,…" of the picture shrunk to at most maxWidth pixels wide (never enlarged, aspect
// kept, sides rounded down); none without a file or when it cannot be read or encoded.
std::optional<QString> dataURI(const std::optional<QString>& path, double maxWidth = 480,
                               double quality = 0.8);

} // namespace ThumbMaker
