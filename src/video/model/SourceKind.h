#pragma once
// The family of a video source, stored by its word ("avfoundation" names cameras and
// capture cards; the word is kept so stored documents and source keys stay as they are).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

enum class SourceKind { avfoundation, ndi, syphon, media, screen };

/// Every kind, in declaration order.
inline constexpr std::array<SourceKind, 5> allSourceKinds{SourceKind::avfoundation, SourceKind::ndi,
                                                          SourceKind::syphon, SourceKind::media,
                                                          SourceKind::screen};

std::string_view rawValue(SourceKind kind);
/// The kind whose word is exactly `word` (case-sensitive), or nothing.
std::optional<SourceKind> sourceKindFromRawValue(std::string_view word);
/// Text for source pickers; the media and screen labels follow the interface language.
std::string label(SourceKind kind);

}  // namespace veltrin
