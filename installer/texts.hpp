// The fixed texts of the installer: what it looks for in the host page, what
// it inserts there, and the lines it prints.
#pragma once

namespace zorvik::installer {

// The strategy's entry in the host's strategy list.
inline constexpr char kEntry[] = "<option value=\"Zorvik\">Zorvik</option>";

// `code1`: a line feed ending the anchor line, then the entry indented by 48
// blanks on a line of its own (88 characters in all).
inline constexpr char kCode1[] =
    "\n                                                "
    "<option value=\"Zorvik\">Zorvik</option>\n";
static_assert(sizeof(kCode1) - 1 == 88);

// The line below which the entry goes; the trailing blank is part of it.
inline constexpr char kAnchor[] = "<option value=\"Quessel\">Quessel</option> ";
static_assert(sizeof(kAnchor) - 1 == 41);

inline constexpr char kPageName[] = "index.html";

// PyUnicode_FromFormat patterns; %S is str() of the argument, %R its repr().
inline constexpr char kNotFoundMessage[] = "Target line '%S' not found in file. Code not added.";
inline constexpr char kErrorMessage[] = "An error occurred: %S";
inline constexpr char kNotRegularMessage[] = "Not a regular file: %R";
inline constexpr char kReplacedMessage[] =
    "Not the file that was read: %R (the page was replaced while it was being edited; "
    "it was not rewritten)";
inline constexpr char kAlreadyListedMessage[] =
    "Strategy 'Zorvik' is already listed in '%S'. Code not added.";

}  // namespace zorvik::installer
