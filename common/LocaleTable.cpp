/*
 * Keeps the language tags and locale ids as a constant array and copies them into the caller's
 * map, where lookups are made. FillLocaleTable has to run before LookupLocale can find anything;
 * there is no state here besides the constant array.
 */
#include "common/LocaleTable.h"

namespace {

// One row of the array. `tag` points to a string literal; FillLocaleTable builds a ci_string key
// from it, so the letter case of a tag does not matter in the map.
struct Entry {
  const char* tag;
  std::uint16_t locale;
};

// Tags as browsers and older systems send them (several are old two-letter forms: "in", "ji",
// "kz", "sb", "sx", "sz", "div"). "pt" is Portugal; "es-cl" is Spanish as used in Chile.
constexpr Entry kEntries[] = {
      {"af", 1078}, {"sq", 1052}, {"ar", 1025}, {"ar-sa", 1025}, {"ar-iq", 2049}, {"ar-eg", 3073},
      {"ar-ly", 4097}, {"ar-dz", 5121}, {"ar-ma", 6145}, {"ar-tn", 7169}, {"ar-om", 8193}, {"ar-ye", 9217},
      {"ar-sy", 10241}, {"ar-jo", 11265}, {"ar-lb", 12289}, {"ar-kw", 13313}, {"ar-ae", 14337},
      {"ar-bh", 15361}, {"ar-qa", 16385}, {"as", 1101}, {"az", 1068}, {"bn", 1093}, {"eu", 1069},
      {"bg", 1026}, {"be", 1059}, {"ca", 1027}, {"div", 1125}, {"zh-tw", 1028}, {"zh-cn", 2052},
      {"zh-hk", 3076}, {"zh-sg", 4100}, {"hr", 1050}, {"cs", 1029}, {"da", 1030}, {"da-dk", 1030},
      {"nl", 1043}, {"nl-nl", 1043}, {"nl-be", 2067}, {"en", 1033}, {"en-us", 1033}, {"en-gb", 2057},
      {"en-au", 3081}, {"en-ca", 4105}, {"en-nz", 5129}, {"en-ie", 6153}, {"en-za", 7177}, {"en-jm", 8201},
      {"en-bz", 10249}, {"en-tt", 11273}, {"en-zw", 12297}, {"et", 1061}, {"fo", 1080}, {"fa", 1065},
      {"fi", 1035}, {"fi-fi", 1035}, {"fr", 1036}, {"fr-fr", 1036}, {"fr-be", 2060}, {"fr-ca", 3084},
      {"fr-ch", 4108}, {"fr-lu", 5132}, {"fr-mc", 6156}, {"mk", 1071}, {"gd", 1110}, {"de", 1031},
      {"de-de", 1031}, {"de-ch", 2055}, {"de-at", 3079}, {"de-lu", 4103}, {"de-li", 5127}, {"el", 1032},
      {"el-gr", 1032}, {"he", 1037}, {"he-il", 1037}, {"hi", 1081}, {"hy", 1067}, {"hu", 1038},
      {"hu-hu", 1038}, {"is", 1039}, {"in", 1057}, {"it", 1040}, {"it-it", 1040}, {"it-ch", 2064},
      {"ja", 1041}, {"ja-jp", 1041}, {"ka", 1079}, {"ko", 1042}, {"kn", 1099}, {"kk", 1087}, {"kz", 1088},
      {"lv", 1062}, {"lt", 1063}, {"ms", 1086}, {"ml", 1100}, {"nb-no", 1044}, {"no", 1044}, {"nn-no", 2068},
      {"pl", 1045}, {"pt-br", 1046}, {"pt", 2070}, {"pt-pt", 2070}, {"rm", 1047}, {"ro", 1048},
      {"ro-mo", 1048}, {"ru", 1049}, {"ru-mo", 1049}, {"sz", 1083}, {"sr", 3098}, {"sk", 1051}, {"sl", 1060},
      {"sb", 1070}, {"es", 1034}, {"es-es", 1034}, {"es-mx", 2058}, {"es-gt", 4106}, {"es-cr", 5130},
      {"es-pa", 6154}, {"es-do", 7178}, {"es-ve", 8202}, {"es-co", 9226}, {"es-pe", 10250}, {"es-ar", 11274},
      {"es-ec", 12298}, {"es-cl", 13322}, {"es-py", 15370}, {"es-bo", 16394}, {"es-sv", 17418},
      {"es-hn", 18442}, {"es-ni", 19466}, {"es-pr", 20490}, {"sx", 1072}, {"sv", 1053}, {"sv-se", 1053},
      {"sv-fi", 2077}, {"th", 1054}, {"ts", 1073}, {"tn", 1074}, {"tr", 1055}, {"tr-tr", 1055}, {"uk", 1058},
      {"ur", 1056}, {"ve", 1075}, {"vi", 1066}, {"xh", 1076}, {"ji", 1085}, {"zu", 1077},
};

// Stops the build when a row is added or dropped without changing this count; the header's comment
// names the same number and has to follow.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 146);

}  // namespace

void FillLocaleTable(LocaleTable& table) {
  // The map sorts by key, so the order of the rows has no effect on lookups. Several tags may
  // share an id ("en" and "en-us" are both 1033), so an id does not lead back to one tag.
  for (const Entry& entry : kEntries) table.emplace(entry.tag, entry.locale);
}

std::uint16_t LookupLocale(const LocaleTable& table, const ci_string& tag) {
  // `find` does not insert a missing tag as operator[] would. "es-mx" gives 2058, but an unlisted
  // "es-xx" gives 0 and not the id of "es". Since 0 means not listed, no row may use it as an id.
  auto it = table.find(tag);
  return it == table.end() ? 0 : it->second;
}
