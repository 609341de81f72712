// Reading the configuration file: yaml-cpp parses the document and keeps
// each scalar's text and style; the YAML 1.1 kinds are decided here, from
// plain versus quoted scalars and explicit tags.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/config/node.h"

namespace tunvex::config {
namespace {

// Used just for the stderr line of LoadConfigWithPath; the error returned to the caller goes
// without this prefix.
constexpr auto kParseFailed = "parse config from %s failed: %s";

constexpr auto kYamlError = "yaml-cpp: error at line %d, column %d: %s";
constexpr const char* kYamlErrorPrefix = "yaml-cpp: error: ";
constexpr auto kErrOpen = "open %s: %s";
constexpr auto kErrRead = "read %s: %s";
constexpr auto kErrStat = "stat %s: %s";
constexpr auto kErrWritable = "%s may be written by its group or others (mode %s)";
// The load's own refusals name lines, keys and tags, never a scalar value.
constexpr auto kErrKeyNotText = "config: map key at line %d is not text";
constexpr auto kErrDupKey = "config: duplicate key %q at line %d";
constexpr auto kErrTag = "config: unsupported tag %q at line %d";
constexpr auto kErrTagged = "config: value at line %d does not match its tag %q";
constexpr auto kErrMerge = "config: merge key at line %d needs a map or a list of maps";
constexpr auto kErrDepth = "config: document nested deeper than %d levels (recursive alias?)";
constexpr auto kErrSize = "config: document has more than %d nodes";
constexpr auto kErrUndefined = "config: undefined node at line %d";

// yaml-cpp gives a scalar written without a tag one of these two: "?" when it is plain, "!" when
// it is quoted. That mark is how the conversion below tells 5 from "5".
constexpr std::string_view kTagPlain = "?";
constexpr std::string_view kTagNonSpecific = "!";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
constexpr std::string_view kMergeKey = "<<";

// Limits that keep a hostile document (alias loops, alias bombs) from
// exhausting the stack or the memory; real configurations are far below.
constexpr int kMaxDepth = 1000;
constexpr int kMaxNodes = 1000000;

using NodePtr = std::shared_ptr<const Node>;

// Marks count lines from zero, so the first line comes out as 1; a node without a position has
// line -1 and gives 0.
int lineOf(const YAML::Node& y) {
  int line = y.Mark().line;
  return line >= 0 ? line + 1 : 0;
}

// Lowers the first letter so that the text reads on after the path, "No such file" becoming "no
// such file", but leaves a text that opens with two capitals alone.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The file holds the database password and names the key file: one that
// its group or others may write could send the manager to another server
// or another key, so it is refused.
Error readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fmt::Errorf(kErrOpen, path, errnoText(errno));
  // The mode is taken from the open descriptor, not from the path, so it belongs to the very file
  // that is read below even if the path is replaced in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fmt::Errorf(kErrStat, path, errnoText(err));
  }
  // Either bit is enough to refuse: 0644 passes, 0664 fails on the group bit 0020.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fmt::Errorf(kErrWritable, path, std::string(mode));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrived before any data is not a failure, so the read is repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fmt::Errorf(kErrRead, path, errnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// The parser's message without the piece of a quoted scalar that two of
// its messages carry (a bad escape inside a password, for example).
std::string parseErrorText(const YAML::Exception& e) {
  std::string msg = e.msg;
  for (std::string_view quoting : {YAML::ErrorMsg::INVALID_UNICODE, YAML::ErrorMsg::INVALID_ESCAPE}) {
    if (msg.rfind(quoting, 0) == 0) {
      // Falling back to the constant opening drops whatever the parser appended to it; the loop
      // then strips the colon and blank that led up to that piece.
      msg = quoting;
      while (!msg.empty() && (msg.back() == ' ' || msg.back() == ':')) msg.pop_back();
    }
  }
  if (e.mark.is_null()) return std::string(kYamlErrorPrefix) + msg;
  return fmt::Sprintf(kYamlError, e.mark.line + 1, e.mark.column + 1, msg);
}

// Turns one parsed document into nodes by recursion: convert picks the method for the type, and
// sequence and mapping call it again one level deeper. The first error is passed up through all
// levels, so a partly built tree never gets out. Use a new instance for each document, as count_
// is not reset.
class Converter {
 public:
  Result<NodePtr> convert(const YAML::Node& y, int depth) {
    if (depth > kMaxDepth) return fmt::Errorf(kErrDepth, kMaxDepth);
    // Counts visits, not distinct nodes: a value reached through ten aliases is converted and
    // counted ten times, which is what bounds an alias bomb. Map keys do not pass through here and
    // are not counted.
    if (++count_ > kMaxNodes) return fmt::Errorf(kErrSize, kMaxNodes);
    switch (y.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Scalar:
        return scalar(y);
      case YAML::NodeType::Sequence:
        return sequence(y, depth);
      case YAML::NodeType::Map:
        return mapping(y, depth);
      case YAML::NodeType::Undefined:
        break;
    }
    return fmt::Errorf(kErrUndefined, lineOf(y));
  }

 private:
  static bool collectionTag(std::string_view tag, std::string_view own) {
    return tag.empty() || tag == kTagPlain || tag == kTagNonSpecific || tag == own;
  }

  Result<NodePtr> scalar(const YAML::Node& y) {
    if (y.Type() == YAML::NodeType::Null) return NodePtr(std::make_shared<Node>());
    const std::string& tag = y.Tag();
    const std::string& value = y.Scalar();
    if (tag == kTagPlain) return NodePtr(std::make_shared<Node>(ResolvePlain(value)));
    if (tag == kTagNonSpecific || tag == kTagStr) {
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::Text;
      n->text = value;
      return NodePtr(std::move(n));
    }
    // A tagged scalar is resolved as if plain, and the kind found must then agree with the tag:
    // !!int 42 passes, while !!int abc resolves to text and is refused.
    auto n = std::make_shared<Node>(ResolvePlain(value));
    bool fits = false;
    if (tag == kTagInt) {
      fits = n->kind == Node::Kind::Int;
    } else if (tag == kTagFloat) {
      // An integer form is also a valid float, so !!float 3 becomes 3.0; the other tags convert
      // nothing.
      if (n->kind == Node::Kind::Int) {
        n->kind = Node::Kind::Float;
        n->f = static_cast<double>(n->i);
      }
      fits = n->kind == Node::Kind::Float;
    } else if (tag == kTagBool) {
      fits = n->kind == Node::Kind::Bool;
    } else if (tag == kTagNull) {
      fits = n->kind == Node::Kind::Empty;
    } else {
      return fmt::Errorf(kErrTag, tag, lineOf(y));
    }
    if (!fits) return fmt::Errorf(kErrTagged, lineOf(y), tag);
    return NodePtr(std::move(n));
  }

  Result<NodePtr> sequence(const YAML::Node& y, int depth) {
    if (!collectionTag(y.Tag(), kTagSeq)) return fmt::Errorf(kErrTag, y.Tag(), lineOf(y));
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::List;
    n->list.reserve(y.size());
    for (const YAML::Node& item : y) {
      auto r = convert(item, depth + 1);
      if (r.err) return r.err;
      n->list.push_back(std::move(r.value));
    }
    return NodePtr(std::move(n));
  }

  // Keys follow the same scalar rules as values, so an unquoted 8080 or yes resolves to an integer
  // or a boolean and is refused; quoted, it is text and accepted.
  Result<std::string> keyText(const YAML::Node& k) {
    if (k.Type() != YAML::NodeType::Scalar) return fmt::Errorf(kErrKeyNotText, lineOf(k));
    auto r = scalar(k);
    if (r.err) return r.err;
    if (r.value->kind != Node::Kind::Text) return fmt::Errorf(kErrKeyNotText, lineOf(k));
    return r.value->text;
  }

  // A quoted "<<" carries the tag "!" and therefore stays an ordinary text key.
  static bool isMergeKey(const YAML::Node& k) {
    return k.Type() == YAML::NodeType::Scalar && k.Tag() == kTagPlain && k.Scalar() == kMergeKey;
  }

  // YAML 1.1 merge keys ("<<: *base"): the keys of the merged maps are
  // added where the map does not set them itself; with a list of maps, an
  // earlier map wins over a later one.
  Result<NodePtr> mapping(const YAML::Node& y, int depth) {
    if (!collectionTag(y.Tag(), kTagMap)) return fmt::Errorf(kErrTag, y.Tag(), lineOf(y));
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::Map;
    // Merged maps wait here until the map's own keys are all in, so those win wherever "<<" stands
    // among them. The line is kept for the error message.
    std::vector<std::pair<NodePtr, int>> merges;
    for (auto it = y.begin(); it != y.end(); ++it) {
      // Copies: the iterator hands out its pair through a temporary.
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      if (isMergeKey(k)) {
        auto m = convert(v, depth + 1);
        if (m.err) return m.err;
        merges.emplace_back(std::move(m.value), lineOf(k));
        continue;
      }
      auto key = keyText(k);
      if (key.err) return key.err;
      auto value = convert(v, depth + 1);
      if (value.err) return value.err;
      // emplace does not overwrite, so a repeated key shows up as a failed insertion and ends the
      // load instead of one value silently winning.
      if (!n->map.emplace(key.value, std::move(value.value)).second) {
        return fmt::Errorf(kErrDupKey, key.value, lineOf(k));
      }
    }
    // Here the same emplace gives the precedence: with a: 1 and <<: [{a: 2, b: 3}, {b: 4}], a
    // stays 1 and b becomes 3. Merged values are shared by pointer, not copied.
    for (const auto& [merged, line] : merges) {
      if (merged->kind == Node::Kind::Map) {
        for (const auto& [key, value] : merged->map) n->map.emplace(key, value);
      } else if (merged->kind == Node::Kind::List) {
        for (const NodePtr& item : merged->list) {
          // Lists inside the list are not flattened, and an empty item is refused too; an empty
          // list merges nothing and passes.
          if (item->kind != Node::Kind::Map) return fmt::Errorf(kErrMerge, line);
          for (const auto& [key, value] : item->map) n->map.emplace(key, value);
        }
      } else {
        return fmt::Errorf(kErrMerge, line);
      }
    }
    return NodePtr(std::move(n));
  }

  int count_ = 0;
};

}  // namespace

// Parser exceptions end here and come back as errors. Empty text is no error: it gives a tree
// whose root has the kind Empty, and a root that is a list or a scalar is accepted as well.
Result<ConfigTree> ParseConfig(std::string_view yaml_text) {
  try {
    YAML::Node doc = YAML::Load(std::string(yaml_text));
    Converter converter;
    auto root = converter.convert(doc, 0);
    if (root.err) return root.err;
    return ConfigTree(std::move(root.value));
  } catch (const YAML::Exception& e) {
    return NewError(parseErrorText(e));
  } catch (const std::exception& e) {
    return NewError(e.what());
  }
}

// Reads, parses and then publishes the tree; the process-wide tree is touched only once the
// outcome is known.
Error LoadConfigWithPath(const std::string& path) {
  std::string content;
  Error err = readFile(path, content);
  if (!err) {
    auto tree = ParseConfig(content);
    if (tree.ok()) {
      internal::SetConfig(new ConfigTree(std::move(tree.value)));
      return {};
    }
    err = tree.err;
  }
  // A failed load also withdraws a tree loaded earlier, so the process does not carry on with old
  // settings.
  internal::SetConfig(nullptr);
  std::string line = fmt::Sprintf(kParseFailed, path, err.Text()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return err;
}

}  // namespace tunvex::config
