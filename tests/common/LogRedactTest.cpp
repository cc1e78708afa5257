// The masker's cost and the shapes it was late to know: names web addresses carry secrets under,
// Base64 in any parameter and beyond the layers it reads, values nested at any depth, a masked
// text masked again (past the work budget too), and the cost of a case-insensitive search and of
// a Referer line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/LogRedact.h"
#include "platform/text/Base64.h"
#include "tests/support/logging/SecretSearch.h"

namespace {

using platform::text::EncodeBase64;

std::string Repeated(std::string_view piece, std::size_t size) {
  std::string text;
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}

// "=", "/", "+" and "%" as a query escapes them.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '=':
        out += "%3D";
        break;
      case '/':
        out += "%2F";
        break;
      case '+':
        out += "%2B";
        break;
      case '%':
        out += "%25";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A value of `size` bytes that is Base64 layer after layer, escaped twice between the layers and
// with a "+" in each, so that every layer is read in both of its readings and every escape round.
std::string EscapedLayers(int layers, std::size_t size) {
  std::string value = Repeated("?>>?a+b=c&", size);
  for (int layer = 0; layer < layers; ++layer) value = Escaped(Escaped(EncodeBase64(value + "+")));
  return value.substr(0, size);
}

// Layer after layer, an address whose own URL= carries the layer below.
std::string NestedAddresses(int layers, std::size_t size) {
  std::string value = Repeated("?>>?a+b=c&", size);
  for (int layer = 0; layer < layers; ++layer) value = EncodeBase64("/x?URL=" + value + "&x=+");
  return value.substr(0, size);
}

// `layers` layers of Base64 over a harmless pair list, each with a "+" after it, so that every layer
// reads to text both with its "+" as a letter and as a blank: the masker reads each layer twice,
// four layers costing more than a value's work budget.
std::string PlusLayers(int layers) {
  std::string value = "page=2&x=1+";
  for (int layer = 0; layer < layers; ++layer) value = EncodeBase64(value) + "+";
  return value;
}

// The hostile shapes, each `size` bytes long, as they were sent to the server.
struct Shape {
  const char* what;
  std::string (*make)(std::size_t size);
};

const Shape kHostile[] = {
    {"a secret word run with a deep escape",
     [](std::size_t size) { return "a=" + Repeated("pwd", size - 20) + "%2525252525252541:"; }},
    {"a secret word run", [](std::size_t size) { return "a=" + Repeated("password", size); }},
    {"a name word run before a member", [](std::size_t size) { return "a=" + Repeated("token_", size - 4) + "\":1"; }},
    {"a %25 run", [](std::size_t size) { return "a=" + Repeated("%25", size - 2) + "41"; }},
    {"a JSON member run", [](std::size_t size) { return Repeated("{\"canary\":", size); }},
    {"a quoted JSON member run", [](std::size_t size) { return Repeated("'canary':'", size); }},
    {"a + run", [](std::size_t size) { return "a=" + Repeated("+", size); }},
    {"a long name", [](std::size_t size) { return Repeated("x", size) + "=1"; }},
    {"a long Base64 value", [](std::size_t size) { return "URL=" + Repeated("QUFB", size); }},
    {"a run of carried names", [](std::size_t size) { return Repeated("URL=", size); }},
    {"a run of path segments", [](std::size_t size) { return Repeated("/a", size) + ";"; }},
    {"escaped Base64 layers", [](std::size_t size) { return "u=" + EscapedLayers(6, size); }},
    {"escaped Base64 layers in URL=", [](std::size_t size) { return "URL=" + EscapedLayers(6, size); }},
    {"nested carried addresses", [](std::size_t size) { return "fn=" + NestedAddresses(6, size); }},
    {"upper-case secret words", [](std::size_t size) { return "a=" + Repeated("PWDPASSWORD TOKEN_", size); }},
    {"harmless Referer lines",
     [](std::size_t size) {
       return Repeated("Referer: http://h/owa/?ae=Item&t=IPM.Note&id=RgAAAAB%2fxR0AAAAJ\r\n", size);
     }},
    {"Base64 layers read two ways", [](std::size_t size) { return "a=" + Repeated(PlusLayers(4) + "&a=", size); }},
};

// The bytes the masker may look at per byte of its input, whatever the input: a few passes for
// each reading of each layer it reads.
constexpr std::uint64_t kLookedAtPerByte = 1536;

std::uint64_t CostOf(std::string (*mask)(std::string_view), const std::string& input) {
  const std::uint64_t before = RedactSecretBytesLookedAt();
  mask(input);
  return RedactSecretBytesLookedAt() - before;
}

// The masker's work is counted, not timed, so that the bound holds on a loaded machine and under
// the sanitizers: for every hostile shape, each entry point looks at no more than a fixed multiple
// of the input's bytes, at half the head limit and at twice it alike (a cost that grows faster
// than the input does would pass the first and fail the second).
TEST(LogRedaction, MaskingCostsAFixedMultipleOfTheInputWhateverItsShape) {
  struct Entry {
    const char* name;
    std::string (*mask)(std::string_view);
    std::string before;
    std::string after;
  };
  const Entry entries[] = {
      {"RedactSecretParameters", RedactSecretParameters, "", ""},
      {"RedactSecretUrl", RedactSecretUrl, "/owa/?", ""},
      {"RedactSecretText", RedactSecretText, "", ""},
      {"RedactSecretHeaders", RedactSecretHeaders, "Referer: /owa/?", "\r\n"},
      {"RedactSecretBase64", RedactSecretBase64, "", ""},
  };
  for (const Shape& shape : kHostile) {
    for (const std::size_t size : {std::size_t{8 * 1024}, std::size_t{32 * 1024}}) {
      const std::string text = shape.make(size);
      for (const Entry& entry : entries) {
        const std::string input = entry.before + text + entry.after;
        EXPECT_LE(CostOf(entry.mask, input), kLookedAtPerByte * (input.size() + 256))
            << shape.what << ", " << size << " bytes, " << entry.name;
      }
    }
  }
}

// The counter counts: masking looks at every byte at least once.
TEST(LogRedaction, TheCostCounterCountsTheBytesLookedAt) {
  const std::string query = "a=1&b=" + Repeated("x", 1000);
  EXPECT_GE(CostOf(RedactSecretParameters, query), query.size());
  EXPECT_GE(CostOf(RedactSecretText, query), query.size());
}

// The names web addresses carry their secrets under are masked as words of a name of their own,
// in a query, a path parameter, a nested address and a JSON member; words that merely hold them
// stay.
TEST(LogRedaction, NamesWebAddressesCarrySecretsUnderAreMasked) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a=1&token=T&b=2", "a=1&token=*****&b=2"},
      {"access_token=T", "access_token=*****"},
      {"id_token=T&refresh_token=R", "id_token=*****&refresh_token=*****"},
      {"api_key=K&apikey=K&apiKey=K", "api_key=*****&apikey=*****&apiKey=*****"},
      {"secret=S&client_secret=S", "secret=*****&client_secret=*****"},
      {"user=a&pass=P", "user=a&pass=*****"},
      {"X-Amz-Signature=S&sig=S&X-Amz-Credential=C", "X-Amz-Signature=*****&sig=*****&X-Amz-Credential=*****"},
      {"accessToken=T", "accessToken=*****"},
      {"to%6Ben=T", "to%6Ben=*****"},
      {"url=%2Fx.htm%3Ftoken%3DT", "url=*****"},
      {"q={\"access_token\":\"T\"}", "q=*****"},
      // Words that only hold a name's letters are no secret's.
      {"design=1&passage=2&tokens=3&assign=4&secretary=5", "design=1&passage=2&tokens=3&assign=4&secretary=5"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecretParameters(c.in), c.out) << c.in;
  EXPECT_EQ(RedactSecretUrl("/owa/;token=T/x.txt?api_key=K"), "/owa/;token=*****/x.txt?api_key=*****");
  // A document address's file name, as the extension traces it when it makes a cache id.
  EXPECT_EQ(RedactSecretUrl("report.docx?token=T"), "report.docx?token=*****");
  EXPECT_EQ(RedactSecretText("retrieve http://h/d.txt?secret=S failed"), "retrieve http://h/d.txt?secret=***** failed");
  EXPECT_EQ(RedactSecretText("{\"client_secret\": \"S\"}"), "{\"client_secret\": *****}");
}

// Any parameter's value that reads as Base64 is judged by what it decodes to, layer after layer,
// and one that is still Base64 text at the last layer read is masked whole; a path segment that
// reads as Base64 (a decoded file name) is judged alike.
TEST(LogRedaction, AnyParametersBase64ValueIsJudgedByWhatItDecodesTo) {
  const std::string address = "http://w/d.txt?sessionid=S1";
  std::string layers = address;
  for (int i = 0; i < 8; ++i) layers = EncodeBase64(layers);
  struct Case {
    const char* what;
    std::string value;
  };
  const Case secrets[] = {
      {"an address", EncodeBase64(address)},
      {"a JSON member", EncodeBase64("{\"password\":\"P\"}")},
      {"two layers", EncodeBase64(EncodeBase64(address))},
      {"three layers, escaped", Escaped(EncodeBase64(EncodeBase64(EncodeBase64(address))))},
      {"five layers", EncodeBase64(EncodeBase64(EncodeBase64(EncodeBase64(EncodeBase64(address)))))},
      {"eight layers", layers},
      {"a carried address five layers down",
       EncodeBase64(
           "/a?URL=" +
           EncodeBase64("/b?URL=" + EncodeBase64("/c?URL=" + EncodeBase64("/d?URL=" + EncodeBase64(address)))))},
  };
  for (const Case& c : secrets) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"u", "data", "fn", "URL", "x"}) {
      EXPECT_EQ(RedactSecretParameters(std::string("cmd=view&") + name + "=" + c.value),
                std::string("cmd=view&") + name + "=*****");
    }
    EXPECT_EQ(RedactSecretText("open u=" + c.value + " failed"), "open u=***** failed");
  }
  EXPECT_EQ(RedactSecretUrl("/owa/" + EncodeBase64(EncodeBase64(address))), "/owa/*****");
  // A decoded file name still in Base64, its "/" letters of the alphabet (as the extension traces
  // a document's name when it makes its cache id).
  const std::string slashed = EncodeBase64("http://w/d.txt?password=P&x=???");
  ASSERT_NE(slashed.find('/'), std::string::npos) << slashed;
  EXPECT_EQ(RedactSecretUrl(slashed), "*****");
  EXPECT_EQ(RedactSecretUrl("/owa/auth/logon.aspx"), "/owa/auth/logon.aspx");
  // Values that read as Base64 but decode to no text, or to harmless text, stay.
  for (const std::string& value : {std::string("Open"), std::string("RgAAAAB%2fx"), std::string("AAMkAGI2TG93AAA%3D"),
                                   EncodeBase64("http://w/d.txt?page=2"), EncodeBase64(EncodeBase64("page=2&x=1"))}) {
    EXPECT_EQ(RedactSecretParameters("a=" + value + "&b=1"), "a=" + value + "&b=1") << value;
  }
}

// Masking a masked text changes nothing, where the stages would read a value to different ends.
TEST(LogRedaction, MaskingAMaskedTextChangesNothing) {
  const std::string texts[] = {
      "Referer:x;passwd=1/y&z/w",
      "Referer: /a;token=1/y&z/w?b=2",
      "x;pwd=1/y&z;pass=2/w&v",
      "Referer:x;passwd=1/y&z/w\r\nCookie: c\r\n",
  };
  for (const std::string& text : texts) {
    const std::string once = RedactSecretText(text);
    EXPECT_EQ(once.find("=1"), std::string::npos) << once;
    EXPECT_EQ(RedactSecretText(once), once) << text;
    const std::string url = RedactSecretUrl(text);
    EXPECT_EQ(RedactSecretUrl(url), url) << text;
    const std::string headers = RedactSecretHeaders(text);
    EXPECT_EQ(RedactSecretHeaders(headers), headers) << text;
  }
}

std::size_t Masks(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(kRedactedText); at != std::string_view::npos; at = text.find(kRedactedText, at + 5)) {
    ++count;
  }
  return count;
}

// The masker's entry points as trace lines and events reach them, each around the value it is
// given: as a query's parameter, in an address's query, in a free text (an event's, as its writer
// masks it), in a referrer.
struct EntryPoint {
  const char* name;
  std::string (*mask)(std::string_view);
  std::string before;
  std::string after;
};

const EntryPoint kEntryPoints[] = {
    {"RedactSecretParameters", RedactSecretParameters, "cmd=view&", "&tt=wss"},
    {"RedactSecretUrl", RedactSecretUrl, "/qd/Quodeck.dll?cmd=view&", "&tt=wss"},
    {"RedactSecretText", RedactSecretText, "Can not retrieve ", " Return code 31"},
    {"RedactSecretHeaders", RedactSecretHeaders, "Host: h\r\nReferer: http://h/qd?cmd=view&", "\r\n"},
};

std::string UrlSafeUnpadded(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Every value the masker decodes is masked by the same rules as the top level, at any depth: the
// address a URL= value decodes to has its u= values read (under every name, in either alphabet,
// padded or not, the alphabet changing from one layer to the next), a decoded JSON's members, a
// decoded value that is Base64 again. The whole carried value goes, on every entry point, and
// nothing of it is left that decodes to the secret; the same nestings around a harmless address
// pass byte for byte.
TEST(LogRedaction, NestedValuesAreMaskedByTheSameRulesAtAnyDepth) {
  // What the nestings hold: an address with a password pair, a JSON member and an address's user
  // part, with the secret; and harmless ones of the same shapes.
  struct Inner {
    std::string address;
    std::string json;
    std::string user;
  };
  const std::string secret = "X9s3cr3t";
  const Inner secrets{"http://h/?password=" + secret, "{\"password\":\"" + secret + "\"}",
                      "http://u:" + secret + "@h/"};
  const Inner harmless{"http://h/?page=2&x=1", "{\"page\":\"2\"}", "http://u@h/"};
  struct Case {
    const char* what;
    std::string (*nest)(const Inner& inner);
  };
  const Case cases[] = {
      {"URL= of an address whose u= holds Base64 of one with a password",
       [](const Inner& in) { return "URL=" + EncodeBase64("http://a/x?u=" + EncodeBase64(in.address)); }},
      {"the same with data= holding a JSON member",
       [](const Inner& in) { return "URL=" + EncodeBase64("http://a/x?data=" + EncodeBase64(in.json)); }},
      {"u= inside u=", [](const Inner& in) { return "u=" + EncodeBase64("http://a/x?u=" + EncodeBase64(in.address)); }},
      {"u= inside fn=", [](const Inner& in) { return "fn=" + EncodeBase64("a.txt?u=" + EncodeBase64(in.address)); }},
      {"an inner u= URL-safe and unpadded",
       [](const Inner& in) {
         return "URL=" + EncodeBase64("http://a/x?u=" + UrlSafeUnpadded(EncodeBase64(in.address + "?>")));
       }},
      {"mixed alphabets per layer in URL=",
       [](const Inner& in) {
         return "URL=" + UrlSafeUnpadded(EncodeBase64(EncodeBase64(UrlSafeUnpadded(EncodeBase64(in.address + "?>")))));
       }},
      {"mixed alphabets per layer in u=",
       [](const Inner& in) {
         return "u=" + EncodeBase64(UrlSafeUnpadded(EncodeBase64(EncodeBase64(in.address + "?>"))));
       }},
      {"mixed alphabets in URL= and in its u=",
       [](const Inner& in) {
         return "URL=" + UrlSafeUnpadded(EncodeBase64("http://a/?u=" +
                                                      EncodeBase64(UrlSafeUnpadded(EncodeBase64(in.address + "?>")))));
       }},
      {"a u= in a JSON member in a path segment",
       [](const Inner& in) {
         return "fn=" + EncodeBase64(
                            "/v/" + UrlSafeUnpadded(EncodeBase64("{\"d\":\"/x?u=" + EncodeBase64(in.address) + "\"}")) +
                            "/y.txt");
       }},
      {"an address's user part three layers down",
       [](const Inner& in) { return "x=" + EncodeBase64("/a?next=" + EncodeBase64("/b?q=" + EncodeBase64(in.user))); }},
  };
  for (const Case& c : cases) {
    const std::string nested = c.nest(secrets);
    const std::string name = nested.substr(0, nested.find('=') + 1);
    const std::string clean = c.nest(harmless);
    for (const EntryPoint& entry : kEntryPoints) {
      SCOPED_TRACE(std::string(c.what) + ", " + entry.name);
      const std::string out = entry.mask(entry.before + nested + entry.after);
      EXPECT_EQ(out, entry.before + name + kRedactedText + entry.after) << nested;
      EXPECT_FALSE(quodeck::test::HoldsSecret(out, secret, 6)) << out;
      EXPECT_EQ(entry.mask(entry.before + clean + entry.after), entry.before + clean + entry.after);
    }
    EXPECT_EQ(RedactSecretBase64(nested.substr(name.size())), kRedactedText) << c.what;
  }
}

// Masking a masked text changes nothing, by construction: what a masking writes is never read as a
// new secret and never changes where the units around it end. The counterexamples of the masker
// that repeated itself until nothing changed: an address whose masked password held the ";" that
// split its segment, a referrer whose masked segment took the blank that ended its authority, and a
// query past the shared work budget, whose masked second half left budget for masking the first.
TEST(LogRedaction, MaskingAMaskedTextChangesNothingByConstruction) {
  struct Case {
    const char* what;
    std::string (*mask)(std::string_view);
    std::string text;
    std::string once;
  };
  // Harmless values that cost a little more than their share of a budget shared by the whole query.
  std::string costly = "?>>?a+b=c&x=1";
  for (int layer = 0; layer < 4; ++layer) costly = Escaped(Escaped(EncodeBase64(costly + "+")));
  std::string shared;
  while (shared.size() + costly.size() + 3 <= 14800) shared += "a=" + costly + "&";
  shared += "z=1";
  // Values each past their own budget (masked), between harmless ones (kept).
  std::string past;
  std::string pastMasked;
  while (past.size() < 14800) {
    past += "a=" + PlusLayers(4) + "&id=RgAAAAB%2fxR0AAAAJ&";
    pastMasked += std::string("a=") + kRedactedText + "&id=RgAAAAB%2fxR0AAAAJ&";
  }
  const Case cases[] = {
      {"an address's password holding its segment's \";\"", RedactSecretUrl, "//:;@%3Dtoken=", "//:*****@*****"},
      {"a referrer's segment followed by the blank that ends its authority", RedactSecretHeaders,
       "Referer://cGFzc3dvcmQ9 ;:@", "Referer://***** ;:@"},
      {"a query of costly harmless values", RedactSecretParameters, shared, shared},
      {"a query of values past their budget", RedactSecretParameters, past, pastMasked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string once = c.mask(c.text);
    EXPECT_EQ(once, c.once) << "masks: " << Masks(once);
    EXPECT_EQ(c.mask(once), once) << "masks once " << Masks(once) << ", twice " << Masks(c.mask(once));
    // The other entry points, on the same text and on every masking of it.
    for (auto* mask :
         {RedactSecretParameters, RedactSecretUrl, RedactSecretText, RedactSecretHeaders, RedactSecretBase64}) {
      for (const std::string& text : {c.text, once}) {
        const std::string masked = mask(text);
        EXPECT_EQ(mask(masked), masked) << text.substr(0, 80);
      }
    }
  }
}

// The mask holds no character any reading splits at or reads as a letter: in every role it is no
// secret, and where a rule masks its place again, the mask is what it writes. Each text is read
// as its entry point reads it, and as a free text.
TEST(LogRedaction, TheMaskIsNoSecretInAnyRole) {
  struct Case {
    std::string (*mask)(std::string_view);
    std::string text;
  };
  const Case cases[] = {
      {RedactSecretParameters, "a=*****&*****&txtPwd=*****&URL=*****&u=*****&*****=1&q={\"canary\":*****}"},
      {RedactSecretUrl, "http://u:*****@*****/*****;*****;sid=*****/x?*****&next=*****#*****"},
      {RedactSecretUrl, "//*****:*****@h *****;:@/y"},
      {RedactSecretHeaders, "Cookie: *****\r\n *****\r\nReferer: /x?szSdfhbsd=*****\r\n\t&a=*****\r\n"},
      {RedactSecretText, "body {\"canary\": *****, \"a\": 1} URL=***** next (*****) url: *****, status 3"},
      {RedactSecretBase64, "*****"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mask(c.text), c.text);
    EXPECT_EQ(RedactSecretText(c.text), c.text);
  }
}

// A Referer line is charged for its own lines: a block of 16 KiB of harmless Referer lines (each
// charged for the rest of the block before) passes byte for byte, at a fixed multiple of its size.
TEST(LogRedaction, AReferersLineIsChargedForItsOwnBytes) {
  const std::string block =
      Repeated("Referer: http://h/owa/?ae=Item&t=IPM.Note&id=RgAAAAB%2fxR0AAAAJ&a=Open&fn=YS50eHQ%3D\r\n", 16 * 1024);
  const std::string lines = block.substr(0, block.rfind('\n') + 1);
  for (auto* mask : {RedactSecretHeaders, RedactSecretText}) {
    EXPECT_EQ(mask(lines), lines);
    EXPECT_LE(CostOf(mask, lines), 64 * lines.size());
  }
}

// Not a test: the masker's throughput on each hostile shape at the head limit (16 KiB) beside
// ordinary inputs of the same size, for scripts/bench-mask.sh. Each figure is the best of a few
// runs of each entry point, in MB/s, with the bytes looked at per input byte.
TEST(LogRedactBench, DISABLED_Throughput) {
  constexpr std::size_t kSize = 16 * 1024;
  struct Input {
    std::string what;
    std::string text;
  };
  std::vector<Input> inputs;
  inputs.push_back({"ordinary: a webmail query",
                    "/owa/?" + Repeated("ae=Item&t=IPM.Note&id=RgAAAAB%2fxR0AAAAJ&a=Open&", kSize - 6)});
  inputs.push_back({"ordinary: a view's query",
                    "/X-Quodeck/Quodeck.srf?" +
                        Repeated("cmd=viewattachment&tt=unc&fn=" + EncodeBase64("letter.docx") +
                                     "&URL=" + Escaped(EncodeBase64("file:\\\\quodeck\\samples\\letter.docx")) + "&",
                                 kSize - 23)});
  inputs.push_back(
      {"ordinary: request headers",
       Repeated("Host: mail.example.com\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html\r\n"
                "Cookie: a=1; b=2\r\nReferer: https://mail.example.com/owa/?ae=Folder&t=IPF.Note\r\n",
                kSize)});
  inputs.push_back({"ordinary: an event's prose",
                    Repeated("Quodeck failed to load file /var/x/letter.docx for user alice from 10.0.0.1 ", kSize)});
  for (const Shape& shape : kHostile) inputs.push_back({std::string("hostile: ") + shape.what, shape.make(kSize)});
  struct Entry {
    const char* name;
    std::string (*mask)(std::string_view);
  };
  const Entry entries[] = {{"Parameters", RedactSecretParameters},
                           {"Url", RedactSecretUrl},
                           {"Text", RedactSecretText},
                           {"Headers", RedactSecretHeaders}};
  std::printf("%-46s", "input (16 KiB), MB/s and bytes looked at per byte");
  for (const Entry& entry : entries) std::printf(" %18s", entry.name);
  std::printf("\n");
  for (const Input& input : inputs) {
    std::printf("%-46s", input.what.c_str());
    for (const Entry& entry : entries) {
      double best = 1e9;
      std::uint64_t looked = 0;
      for (int run = 0; run < 5; ++run) {
        const std::uint64_t before = RedactSecretBytesLookedAt();
        const auto start = std::chrono::steady_clock::now();
        const std::string out = entry.mask(input.text);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        looked = RedactSecretBytesLookedAt() - before;
        best = std::min(best, seconds);
      }
      std::printf(" %10.1f (x%5.0f)", input.text.size() / best / 1e6, static_cast<double>(looked) / input.text.size());
    }
    std::printf("\n");
  }
}

}  // namespace
