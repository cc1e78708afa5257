/*
 * Turns values into the XML text of a settings file and a link criteria file by plain string
 * building. Each setter formats its element at once, escaped and complete, and stores it as one
 * line; the Text methods later add only section tags and indentation. Set and Engine return a
 * reference to a stored child, so a chain of calls can go down to an engine and work on it, while
 * the other setters return their own object. Writing the text changes nothing, so it can be taken
 * again after further calls.
 */
#include "tests/support/swsettings/SettingsBuilder.h"

#include "common/TextHelpers.h"

namespace quodeck::test {

namespace {

// <element ID="id" DESCR="descr" VALUE="value"/>
std::string Element(const char* element, int id, const std::string& value, const std::string& descr) {
  // Only the description and the value are escaped; the element name goes in as it is, so callers
  // pass a plain tag name. SummaryInfo relies on the text ending in exactly "/>".
  return std::string("<") + element + " ID=\"" + std::to_string(id) + "\" DESCR=\"" + EscapeHTML(descr) +
         "\" VALUE=\"" + EscapeHTML(value) + "\"/>";
}

// Leaves the element open: the caller has to append the matching end tag itself.
std::string Opening(const char* element, int id, const std::string& descr) {
  return std::string("<") + element + " ID=\"" + std::to_string(id) + "\" DESCR=\"" + EscapeHTML(descr) + "\">";
}

std::string Joined(const std::vector<std::string>& lines, const char* indent) {
  std::string text;
  for (const std::string& line : lines) text += indent + line + "\n";
  return text;
}

}  // namespace

SettingsBuilder::EngineSettings& SettingsBuilder::EngineSettings::Measure(int id, const std::string& value,
                                                                           const std::string& descr) {
  measures_.push_back(Element("MEASURE", id, value, descr));
  return *this;
}

SettingsBuilder::EngineSettings& SettingsBuilder::EngineSettings::Option(int id, const std::string& value,
                                                                          const std::string& descr) {
  options_.push_back(Element("OPTION", id, value, descr));
  return *this;
}

std::string SettingsBuilder::EngineSettings::Text() const {
  std::string text = "      " + Opening("ENGINE", id_, descr_) + "\n";
  if (!measures_.empty()) text += "        <GENERAL>\n" + Joined(measures_, "          ") + "        </GENERAL>\n";
  if (!options_.empty()) text += "        <OPTIONS>\n" + Joined(options_, "          ") + "        </OPTIONS>\n";
  return text + "      </ENGINE>\n";
}

SettingsBuilder::SetSettings& SettingsBuilder::SetSettings::Item(int id, const std::string& value,
                                                                 const std::string& descr) {
  items_.push_back(Element("ITEM", id, value, descr));
  return *this;
}

// The description counts only when the engine is new: Engine(5, "Word") followed by Engine(5)
// returns the same engine, still described as "Word".
SettingsBuilder::EngineSettings& SettingsBuilder::SetSettings::Engine(int id, const std::string& descr) {
  for (EngineSettings& engine : engines_) {
    if (engine.Id() == id) return engine;
  }
  return engines_.emplace_back(id, descr);
}

SettingsBuilder::SetSettings& SettingsBuilder::SetSettings::SummaryInfo(int id, const std::string& value, bool on,
                                                                        const std::string& descr) {
  std::string info = Element("INFO", id, value, descr);
  // Element ends in the two characters "/>", so size() - 2 is the place just behind the closing
  // quote of VALUE: VALUE="x"/> becomes VALUE="x" ON="1"/>.
  info.insert(info.size() - 2, std::string(" ON=\"") + (on ? "1" : "0") + "\"");
  summary_.push_back(std::move(info));
  return *this;
}

// The order of the sections is fixed as engines, items, summary, whatever order the setters were
// called in, and a section with no entries is left out with its tags.
std::string SettingsBuilder::SetSettings::Text() const {
  std::string text = "  " + Opening("SETTING", id_, descr_) + "\n";
  if (!engines_.empty()) {
    text += "    <ENGINES>\n";
    for (const EngineSettings& engine : engines_) text += engine.Text();
    text += "    </ENGINES>\n";
  }
  if (!items_.empty()) text += "    <ITEMS>\n" + Joined(items_, "      ") + "    </ITEMS>\n";
  if (!summary_.empty()) text += "    <SUMMARY>\n" + Joined(summary_, "      ") + "    </SUMMARY>\n";
  return text + "  </SETTING>\n";
}

SettingsBuilder::SettingsBuilder() { General(1, "engine.ini", "engine INI"); }

// Appends without looking for the id, so General(1, ...) after construction adds a second item 1
// behind the constructor's and does not replace it.
SettingsBuilder& SettingsBuilder::General(int id, const std::string& value, const std::string& descr) {
  general_.push_back(Element("ITEM", id, value, descr));
  return *this;
}

// Builds its line by hand because an APP element has neither the ID nor the DESCR that Element
// writes.
SettingsBuilder& SettingsBuilder::HighSpeed(const std::string& name, const std::string& extensions, int action,
                                            bool fallback) {
  (fallback ? defaultHighSpeed_ : highSpeed_)
      .push_back("<APP NAME=\"" + EscapeHTML(name) + "\" Extension=\"" + EscapeHTML(extensions) + "\" ACTION=\"" +
                 std::to_string(action) + "\"/>");
  return *this;
}

SettingsBuilder::SetSettings& SettingsBuilder::Set(int id, const std::string& descr) {
  for (SetSettings& set : sets_) {
    if (set.Id() == id) return set;
  }
  return sets_.emplace_back(id, descr);
}

SettingsBuilder& SettingsBuilder::Link(int criterion, int set, int worker) {
  // Groups links by worker in order of first use: Link(1, 2), Link(4, 5, 7), Link(2, 3) gives
  // worker 3 the pairs (1, 2) and (2, 3), then worker 7 the pair (4, 5).
  for (auto& [id, links] : links_) {
    if (id == worker) {
      links.emplace_back(criterion, set);
      return *this;
    }
  }
  links_.push_back({worker, {{criterion, set}}});
  return *this;
}

std::string SettingsBuilder::Text() const {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SETTINGS>\n  <GENERALSETTINGS>\n" +
                     Joined(general_, "    ") + "  </GENERALSETTINGS>\n";
  if (!defaultHighSpeed_.empty()) {
    text += "  <DEFAULTHIGHSPEED>\n" + Joined(defaultHighSpeed_, "    ") + "  </DEFAULTHIGHSPEED>\n";
  }
  if (!highSpeed_.empty()) text += "  <HIGHSPEED>\n" + Joined(highSpeed_, "    ") + "  </HIGHSPEED>\n";
  for (const SetSettings& set : sets_) text += set.Text();
  return text + "</SETTINGS>\n";
}

std::string SettingsBuilder::LinksText() const {
  // Without links this still gives a well-formed document, an empty SERVICEWORKERS element.
  std::string text = "<SERVICEWORKERS>";
  for (const auto& [worker, links] : links_) {
    text += "<SW ID=\"" + std::to_string(worker) + "\">";
    for (const auto& [criterion, set] : links) {
      text += "<LINK CRITERIA_ID=\"" + std::to_string(criterion) + "\" SETTINGS_ID=\"" + std::to_string(set) + "\"/>";
    }
    text += "</SW>";
  }
  return text + "</SERVICEWORKERS>";
}

}  // namespace quodeck::test
