// The header lines of an attachment part, with its name written in ASCII.
#pragma once

#include <string>
#include <string_view>

namespace ferrypost {

// Appends Content-Disposition, Content-Transfer-Encoding and Content-Type, in
// that order, each ending in CR LF; mediaType is the value the name parameter follows.
void appendAttachmentHeaders(std::string& out, std::string_view fileName,
                             std::string_view mediaType);
// The same for a part shown within the body: "inline" disposition, then
// Content-ID last.
void appendInlineHeaders(std::string& out, std::string_view fileName, std::string_view mediaType,
                         std::string_view contentId);

// A name parameter on one line: a quoted string with quoted pairs, or the
// RFC 2231 extended form when the name holds a control character.
std::string nameParameter(std::string_view attribute, std::string_view name);

}  // namespace ferrypost
