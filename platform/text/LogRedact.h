// The lexical engine of the masker of secrets in texts that are about to be traced or written as
// events (ALL_RAW header blocks, query strings, form bodies, document addresses, plain or as a
// request carries them in Base64, and free texts that hold any of these). It knows how such texts
// are read - lines, headers, pairs, addresses, JSON members, "%XX" escapes, Base64 of either
// alphabet - but not which names hold secrets: the layer that knows them hands them in as a
// MaskRules value (the system's names are abi/SecretNames.h's, which the products mask with through
// common/LogRedact.h and the host's event writer directly).
//
// Every secret value becomes one fixed mask, kRedactedText, whatever its length, so the log does
// not tell the length either. A text without secrets passes byte for byte.
//
// Nested values. Every value the engine decodes ("%XX" escapes; Base64 of either alphabet, padded
// or not, mixed from one layer to the next) is judged by the same rules as the top level: a decoded
// address's user part and its query values under every name, a decoded JSON's members, a decoded
// value that is Base64 again. A value that holds a secret at any depth is masked whole; what it
// carries is never re-encoded in part.
//
// Masking twice changes nothing, by construction (not by repeating until nothing changes):
//   1. What a masking writes, kRedactedText, holds no character that any reading splits at, ends a
//      value at, or reads as a letter of a name, of Base64 or of an escape ("*" is none of "=&;/?#
//      @:\\%+-_", blanks, quotes, brackets, letters or digits). So it never ends a unit, never joins
//      two, and judged in any role (a value, a name, a path segment, a piece of prose, a password, a
//      JSON member's value) it is no secret: where a rule masks it again it gives kRedactedText.
//   2. A unit is read only from the separators around it, which a mask never covers: a masked range
//      is always one whole unit of its reading (a value after its "=", a segment between its "/", a
//      password between the first ":" and the last "@" of its authority, an authority up to its end,
//      a piece between blanks), and the readings nest, so no range of one reading covers a separator
//      of another. The units of a masked text are therefore the units of the text, each masked one
//      now kRedactedText.
//   3. Every judgement depends on the unit's own bytes only, and so does its work budget (below):
//      an unmasked unit is judged again exactly as before, harmless.
// So a second masking finds exactly the masks of the first and nothing else. The readings that reach
// over pieces (a carried value split by blanks, a folded Referer line) keep to the same rules: see
// the comments at MaskText and MaskHeaders.
//
// Cost. Each judged unit may look at a fixed multiple of its own bytes (its budget); a unit still
// being judged when its budget is spent counts as a secret (what is not looked at is masked). The
// splitting around the units is a bounded number of passes. So a masking costs a fixed multiple of
// its input whatever its shape, and a request at the head limit costs milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a masking writes in place of each secret value.
inline constexpr const char* kRedactedText = "*****";

namespace platform::text {

// The names a masking treats as secrets'. Names are compared ignoring the case of ASCII letters.
struct MaskRules {
  // Words that make a parameter's (or a JSON member's) name a secret's wherever they stand in it
  // ("pwd" makes "txtPwd" one).
  std::vector<std::string> secretWords;
  // Words that make a name a secret's only as a word of its own: bounded by the name's edges, a
  // character that is no letter or digit, or a lower-case letter before an upper-case one ("token"
  // makes "access_token" and "accessToken" secret, not "tokens").
  std::vector<std::string> secretNameWords;
  // Header names whose whole value is a secret (and the lines folded under them).
  std::vector<std::string> secretHeaders;
  // Header names whose value is an address, masked as MaskAddress masks one (lines folded under
  // them belong to it).
  std::vector<std::string> addressHeaders;
  // Parameter names whose value a request carries Base64-encoded: their value is always read as
  // Base64 as well as plain, also when it holds characters no Base64 text holds.
  std::vector<std::string> carriers;
};

// Every header line ("Name: value", lines ended by LF or CR LF) named in rules.secretHeaders keeps
// its name and gets kRedactedText as its value; a header folded onto further lines (lines that
// start with a blank or a tab belong to the header above them) has each of those lines masked too,
// its leading blanks kept. A line named in rules.addressHeaders keeps its address masked as
// MaskAddress masks it; lines folded under it belong to that address (their texts joined, the
// folds' blanks left out, so a parameter folded onto a further line or split over a fold is masked
// as the header's own), each line keeping its leading blanks and its ending. Other lines pass
// unchanged.
std::string MaskHeaders(const MaskRules& rules, std::string_view rawHeaders);

// In "a=1&b=2" texts (query strings, form bodies), per pair split at "&": the value of a parameter
// whose name is a secret's (judged as the server reads it, after "+" and "%XX" decoding, so
// "sz%53dfhbsd" is "szSdfhbsd"; the name is written back as it came), and any value that holds a
// secret at any depth: a secret pair, as it stands or after up to eight "%XX" rounds (a value that
// still changes after them counts as one), a JSON member under a secret's name, an address with a
// password in its user part, or Base64 (of any run of it, or of all of it) that decodes to any of
// these, layer after layer. A carrier's value is also read as Base64 whole. The whole value becomes
// kRedactedText: nothing of it leaks, at the cost of the value's harmless rest. A pair without "=",
// or one whose name itself holds a secret ("a%3D1%26passwd%3DS=x"), becomes kRedactedText whole.
std::string MaskParameters(const MaskRules& rules, std::string_view query);

// An address ("/owa/x.aspx?a=1", a full URL, a referrer, a file name with a query): the query after
// its first "?" as MaskParameters masks one. Before it, the "/" segments: a segment right after
// "//" is an authority, up to its first "#", "\", blank or line break: the password of its user
// part goes ("http://alice:pw@host" is logged "http://alice:*****@host", an empty one too), its
// user name and host are judged as a segment's text is; every other segment's first ";" piece
// goes whole when it holds a secret, and its further ";" pieces are pairs as a query's are. An
// address that is Base64 text as a whole (a decoded file name still in Base64) goes whole when it
// decodes to a secret.
std::string MaskAddress(const MaskRules& rules, std::string_view url);

// A Base64 value as a request carries it (a carrier's value): kRedactedText when it holds a
// secret as a carrier's value does in MaskParameters (what it decodes to in either alphabet, with
// "+" read as a letter and as an inserted blank, past blanks, line breaks and "%XX" escapes, layer
// after layer; or its plain text when it is not Base64's own form); otherwise the value as it
// stands.
std::string MaskBase64(const MaskRules& rules, std::string_view value);

// A free text, such as an event's prose with an address in it. Line by line: header lines as
// MaskHeaders masks them; every other line as prose: a carried value ("URL=", any carrier) that a
// blank splits goes whole when it holds a secret read as one; the values of JSON members under a
// secret's name go (to their closing quote and what sticks to it); then each blank-separated
// piece: its Base64 part (without the quotes and punctuation around it) when that decodes to a
// secret; else an address (it holds "//" or "?", or starts with "/") as MaskAddress masks it; else
// its "&"-separated pairs as MaskParameters masks them. A secret is known by one of these shapes:
// prose ("the password is x") is not, nor a pair a blank splits ("password= x"). Prose and
// harmless addresses pass byte for byte.
std::string MaskText(const MaskRules& rules, std::string_view text);

// How many bytes the masking on this thread has looked at so far (each pass over a text counts its
// length, each search its text's): the masker's cost, counted rather than timed. Every function
// above costs at most a fixed multiple of its input's length, whatever the input.
std::uint64_t MaskBytesLookedAt() noexcept;

}  // namespace platform::text
