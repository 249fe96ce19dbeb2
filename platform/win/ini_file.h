// INI files as Windows profiles and the VINES directory use them: sections and keys compared
// without case, values trimmed, a line split at its first '='.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace win {

class IniFile {
 public:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  static std::optional<IniFile> Load(const std::string& unixPath);
  static IniFile Parse(const std::string& text);

  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  const Section* FindSection(const std::string& section) const;
  void Set(const std::string& section, const std::string& key, const std::string& value);
  bool Remove(const std::string& section, const std::string& key);
  std::string Format() const;
  bool Save(const std::string& unixPath) const;  // written whole to a new file, then renamed

  const std::vector<Section>& Sections() const { return m_sections; }
  // Lines (1-based) that are neither a section, a key=value, a comment nor blank.
  const std::vector<int>& MalformedLines() const { return m_malformed; }

 private:
  Section* FindSectionMutable(const std::string& section);
  std::vector<Section> m_sections;
  std::vector<int> m_malformed;
};

}  // namespace win
