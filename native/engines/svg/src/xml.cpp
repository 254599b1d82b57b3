// The document model: expat set up as ElementTree sets it up, and the
// serialiser that writes what ElementTree.tostring writes.
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "svg/svg.hpp"

namespace svg {

namespace {

// Reads XML through expat into a Document, writes a Document or one subtree back as text, and
// edits attributes and the root's children. Expat's callbacks reach Builder, which appends
// elements to a flat vector linked by index, gives each a contiguous run in a shared attribute
// vector, and stores strings as views into blocks the Document holds. Serialising first collects
// the namespaces of the subtree, then writes the tags. Names keep the form {uri}local throughout
// and get prefixes only on output. Node 0 is the root, and indices, unlike references, survive
// growth of the vectors.
struct Builder {
    XML_Parser parser = nullptr;
    Document doc;
    bool build = true;
    std::vector<uint32_t> open;  // the elements being read, innermost last
    uint32_t last = NONE;        // where text goes: its text, or (closed) its tail
    bool last_closed = false;
    std::optional<ParseError> error;
    bool root_seen = false;

    std::string_view clark(const XML_Char *name) {
        std::string_view s(name);
        // The parser is created with "}" as separator, so a namespaced name arrives as uri}local
        // and needs only the leading brace. A name without a namespace has no "}" and is kept as
        // it is.
        if (s.find('}') == std::string_view::npos) return doc.keep(s);
        return doc.extend(doc.keep("{"), s);
    }

    void start(const XML_Char *name, const XML_Char **atts) {
        // Expat may still deliver some callbacks after it has been told to stop, so the handlers
        // ignore them once an error is set.
        if (error) return;
        if (!build) {
            // Without build only the root element and its attributes are recorded; the rest is
            // still parsed, so errors in it are still found.
            if (root_seen) return;
            root_seen = true;
        }
        uint32_t id = static_cast<uint32_t>(doc.nodes.size());
        doc.nodes.emplace_back();
        std::string_view tag = clark(name);
        // The element's attributes are pushed one after another from here, which makes begin and a
        // count enough to find them.
        uint32_t begin = static_cast<uint32_t>(doc.attrs.size());
        for (size_t i = 0; atts[i]; i += 2) {
            std::string_view n = clark(atts[i]);
            doc.attrs.push_back({n, doc.keep(atts[i + 1])});
        }
        Element &e = doc.nodes[id];
        e.tag = tag;
        e.attr_begin = begin;
        e.attr_count = static_cast<uint32_t>(doc.attrs.size()) - begin;
        if (!build) return;
        if (!open.empty()) doc.add_child(open.back(), id);
        open.push_back(id);
        last = id;
        last_closed = false;
    }

    void end() {
        if (error || !build) return;
        // Text after an end tag belongs to the tail of the element just closed. In
        // <a>x<b>y</b>z</a>, x is the text of a, y the text of b and z the tail of b.
        last = open.back();
        last_closed = true;
        open.pop_back();
    }

    void data(const XML_Char *s, int len) {
        if (error || !build || last == NONE) return;
        Element &e = doc.nodes[last];
        std::string_view &target = last_closed ? e.tail : e.text;
        // Expat may split one run of text over several calls, so each piece is added to what is
        // already there.
        target = doc.extend(target, std::string_view(s, static_cast<size_t>(len)));
    }

    // Anything expat does not expand: ElementTree knows no entities of its
    // own, so a reference here is an undefined entity.
    void fallback(const XML_Char *s, int len) {
        // The default handler also receives other markup without a handler of its own, so only
        // pieces that begin with "&" count as entity references.
        if (error || len < 2 || s[0] != '&') return;
        ParseError pe;
        pe.code = XML_ERROR_UNDEFINED_ENTITY;
        pe.line = static_cast<long long>(XML_GetCurrentLineNumber(parser));
        pe.column = static_cast<long long>(XML_GetCurrentColumnNumber(parser));
        pe.message = "undefined entity ";
        pe.message.append(s, static_cast<size_t>(len < 100 ? len : 100));
        pe.message += ": line " + std::to_string(pe.line) + ", column " + std::to_string(pe.column);
        error = pe;
        // Stopping makes XML_Parse fail with expat's own "aborted" code, which is why parse looks
        // at this stored error before asking expat for one.
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL on_start(void *u, const XML_Char *name, const XML_Char **atts) {
    static_cast<Builder *>(u)->start(name, atts);
}
void XMLCALL on_end(void *u, const XML_Char *) { static_cast<Builder *>(u)->end(); }
void XMLCALL on_data(void *u, const XML_Char *s, int len) { static_cast<Builder *>(u)->data(s, len); }
void XMLCALL on_default(void *u, const XML_Char *s, int len) { static_cast<Builder *>(u)->fallback(s, len); }
// The empty handlers for comments, processing instructions and the doctype matter: without them
// expat would pass these to the default handler.
void XMLCALL on_comment(void *, const XML_Char *) {}
void XMLCALL on_pi(void *, const XML_Char *, const XML_Char *) {}
void XMLCALL on_doctype(void *, const XML_Char *, const XML_Char *, const XML_Char *, int) {}

ParseError expat_error(XML_Parser p) {
    ParseError pe;
    XML_Error code = XML_GetErrorCode(p);
    pe.code = static_cast<int>(code);
    pe.line = static_cast<long long>(XML_GetErrorLineNumber(p));
    pe.column = static_cast<long long>(XML_GetErrorColumnNumber(p));
    const XML_LChar *text = XML_ErrorString(code);
    pe.message = std::string(text ? text : "") + ": line " + std::to_string(pe.line) + ", column " +
                 std::to_string(pe.column);
    return pe;
}

}  // namespace

ParseResult parse(std::string_view utf8, bool build) {
    Builder b;
    b.build = build;
    b.parser = XML_ParserCreateNS(nullptr, '}');
    if (!b.parser) throw std::bad_alloc();
    // Frees the parser on every way out, including an exception.
    struct Free {
        XML_Parser p;
        ~Free() { XML_ParserFree(p); }
    } guard{b.parser};
    XML_SetUserData(b.parser, &b);
    XML_SetElementHandler(b.parser, on_start, on_end);
    // The Expand variant leaves expansion of internal entities on; the plain XML_SetDefaultHandler
    // would turn it off and send those references to fallback.
    XML_SetDefaultHandlerExpand(b.parser, on_default);
    XML_SetCharacterDataHandler(b.parser, on_data);
    XML_SetCommentHandler(b.parser, on_comment);
    XML_SetProcessingInstructionHandler(b.parser, on_pi);
    XML_SetStartDoctypeDeclHandler(b.parser, on_doctype);
    // The text is already UTF-8, so this overrides whatever encoding its XML declaration names.
    XML_SetEncoding(b.parser, "utf-8");

    if (build) {
        // Only a guess at the capacity, one element per 96 bytes and one attribute per 32, to
        // spare regrowth; the vectors still grow if it is too low.
        b.doc.nodes.reserve(utf8.size() / 96 + 4);
        b.doc.attrs.reserve(utf8.size() / 32 + 4);
    }
    // Fed as ElementTree feeds a str: the whole text, then the final empty chunk.
    const char *data = utf8.data();
    size_t left = utf8.size();
    bool ok = true;
    while (left > 0 && ok) {
        // XML_Parse takes its length as an int, so larger input is fed in pieces of at most 2^30
        // bytes. Expat carries its state across the cuts.
        int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
        ok = XML_Parse(b.parser, data, chunk, 0) == XML_STATUS_OK;
        data += chunk;
        left -= static_cast<size_t>(chunk);
    }
    // The final call lets expat report a document that ends too early, such as empty input or an
    // unclosed element.
    if (ok && !b.error) ok = XML_Parse(b.parser, "", 0, 1) == XML_STATUS_OK;
    ParseResult r;
    if (b.error) {
        r.error = b.error;
    } else if (!ok) {
        r.error = expat_error(b.parser);
    } else {
        // The document is handed over only on success, so a failed parse returns an error and no
        // half-built tree.
        r.doc = std::move(b.doc);
    }
    return r;
}

// ------------------------------------------------------------ serialising --

namespace {

// ElementTree's escaping: text escapes &, < and >; attribute values also
// the double quote and the white space characters that parsing would fold.
void escape(std::string &out, std::string_view s, bool attrib) {
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char *rep = nullptr;
        switch (s[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = attrib ? "&quot;" : nullptr; break;
            case '\r': rep = attrib ? "&#13;" : nullptr; break;
            case '\n': rep = attrib ? "&#10;" : nullptr; break;
            case '\t': rep = attrib ? "&#09;" : nullptr; break;
            default: continue;
        }
        // A null rep means this character stays as it is in text, so it remains part of the run
        // being copied.
        if (!rep) continue;
        // Copies the untouched run since the last replacement in one go. For a"b as an attribute,
        // a is appended, then the entity, and b follows after the loop.
        out.append(s, from, i - from);
        out += rep;
        from = i + 1;
    }
    out.append(s, from, std::string_view::npos);
}
void escape_cdata(std::string &out, std::string_view s) { escape(out, s, false); }
void escape_attrib(std::string &out, std::string_view s) { escape(out, s, true); }

struct Names {
    std::map<std::string, std::string, std::less<>> qnames;  // Clark -> written
    std::vector<std::pair<std::string, std::string>> namespaces;       // uri -> prefix, in order
    const std::vector<std::pair<std::string, std::string>> *known;

    const std::string *prefix_of(std::string_view uri) const {
        for (auto &n : namespaces)
            if (n.first == uri) return &n.second;
        return nullptr;
    }

    void add(const std::string &q) {
        if (qnames.count(q)) return;
        if (q.empty() || q[0] != '{') {
            qnames.emplace(q, q);
            return;
        }
        // The last brace is taken, so a "}" inside the URI stays part of the URI.
        size_t close = q.rfind('}');
        if (close == std::string::npos || close == 0) {
            // ElementTree fails to split such a name; keep it as it stands
            qnames.emplace(q, q);
            return;
        }
        std::string uri = q.substr(1, close - 1), local = q.substr(close + 1);
        std::string prefix;
        // A namespace already met keeps its prefix, so one URI is declared once however many names
        // use it.
        if (auto p = prefix_of(uri)) {
            prefix = *p;
        } else {
            bool found = false;
            for (auto &k : *known)
                if (k.first == uri) {
                    prefix = k.second;
                    found = true;
                    break;
                }
            // The number counts the namespaces registered so far, known ones included: after two
            // others, an unknown URI becomes ns2.
            if (!found) prefix = "ns" + std::to_string(namespaces.size());
            // The xml prefix is bound by the XML standard itself and needs no declaration.
            if (prefix != "xml") namespaces.emplace_back(uri, prefix);
        }
        // An empty known prefix means the default namespace, so the local name is written without
        // a colon.
        qnames.emplace(q, prefix.empty() ? local : prefix + ":" + local);
    }
};

}  // namespace

std::string serialise(const Document &doc, const std::vector<std::pair<std::string, std::string>> &known) {
    return serialise_element(doc, 0, known);
}

std::string serialise_element(const Document &doc, uint32_t top,
                              const std::vector<std::pair<std::string, std::string>> &known) {
    Names names;
    names.known = &known;
    // This first walk stops at the first namespaced name. When there is none, names are written as
    // they stand and no table is built.
    bool any_ns = false;
    {
        std::vector<uint32_t> stack{top};
        while (!stack.empty() && !any_ns) {
            const Element &e = doc.nodes[stack.back()];
            stack.pop_back();
            if (!e.tag.empty() && e.tag[0] == '{') any_ns = true;
            for (uint32_t i = e.attr_begin; i < e.attr_begin + e.attr_count; ++i)
                if (!doc.attrs[i].name.empty() && doc.attrs[i].name[0] == '{') any_ns = true;
            for (uint32_t c = e.first_child; c != NONE; c = doc.nodes[c].next) stack.push_back(c);
        }
    }
    if (any_ns) {
        // pre-order, as Element.iter() visits
        std::vector<uint32_t> stack{top};
        while (!stack.empty()) {
            uint32_t id = stack.back();
            stack.pop_back();
            const Element &e = doc.nodes[id];
            names.add(std::string(e.tag));
            for (uint32_t i = e.attr_begin; i < e.attr_begin + e.attr_count; ++i) names.add(std::string(doc.attrs[i].name));
            auto kids = doc.children(id);
            // Children are pushed in reverse so that the first is popped first. The order matters,
            // because generated prefixes are numbered in the order names are met.
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
        }
    }
    auto qname = [&](std::string_view n) -> std::string_view {
        if (!any_ns) return n;
        // The find cannot miss, since the walk above added every tag and attribute name of this
        // same subtree. The view stays valid because map entries do not move.
        return names.qnames.find(n)->second;
    };

    std::string out;
    out.reserve(doc.nodes.size() * 64 + doc.attrs.size() * 16);
    // explicit stack: (node, state) where state 0 = open, 1 = close
    std::vector<std::pair<uint32_t, bool>> stack{{top, false}};
    bool first = true;
    while (!stack.empty()) {
        auto [id, closing] = stack.back();
        stack.pop_back();
        const Element &e = doc.nodes[id];
        if (closing) {
            out += "</";
            out += qname(e.tag);
            out += '>';
            escape_cdata(out, e.tail);
            continue;
        }
        out += '<';
        out += qname(e.tag);
        // All declarations go on the top element, sorted by prefix, wherever in the subtree the
        // namespace is used. A default namespace has an empty prefix and so comes first.
        if (first) {
            auto sorted = names.namespaces;
            std::sort(sorted.begin(), sorted.end(),
                      [](auto &a, auto &b) { return a.second < b.second; });
            for (auto &[uri, prefix] : sorted) {
                out += " xmlns";
                if (!prefix.empty()) out += ":" + prefix;
                out += "=\"";
                escape_attrib(out, uri);
                out += '"';
            }
            first = false;
        }
        for (uint32_t i = e.attr_begin; i < e.attr_begin + e.attr_count; ++i) {
            out += ' ';
            out += qname(doc.attrs[i].name);
            out += "=\"";
            escape_attrib(out, doc.attrs[i].value);
            out += '"';
        }
        if (!e.text.empty() || e.first_child != NONE) {
            out += '>';
            escape_cdata(out, e.text);
            // The closing entry is pushed before the children, so it is popped only after all of
            // them are written.
            stack.push_back({id, true});
            auto kids = doc.children(id);
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, false});
        } else {
            out += " />";
            // An element without text or children gets no closing entry, so its tail has to be
            // written here.
            escape_cdata(out, e.tail);
        }
    }
    return out;
}

// The copy shares the string blocks, so its views stay valid without copying text. Both sides give
// up the last block, so neither appends to memory the other can reach; the next string on either
// side starts a new block. Note that this changes a flag in the source although it is const.
Document::Document(const Document &other)
    : nodes(other.nodes), attrs(other.attrs), blocks_(other.blocks_), own_last_(false) {
    other.own_last_ = false;
}

Document &Document::operator=(const Document &other) {
    if (this != &other) {
        nodes = other.nodes;
        attrs = other.attrs;
        blocks_ = other.blocks_;
        own_last_ = false;
        other.own_last_ = false;
    }
    return *this;
}

size_t Document::memory_size(std::unordered_set<const void *> &counted) const {
    size_t n = sizeof(Document) + nodes.capacity() * sizeof(Element) + attrs.capacity() * sizeof(Attr) +
               blocks_.capacity() * sizeof(blocks_[0]);
    for (auto &b : blocks_)
        if (counted.insert(b.get()).second) n += sizeof(Block) + b->size;
    return n;
}

char *Document::reserve(size_t n) {
    // A new block is started when there is none, when the last is shared with a copy, or when it
    // lacks room. Older blocks are never resized, so views into them stay valid.
    if (blocks_.empty() || !own_last_ || blocks_.back()->size - blocks_.back()->used < n) {
        auto b = std::make_shared<Block>();
        // room to grow a text in place: a text extended piece by piece is
        // copied O(log n) times, not once per piece
        b->size = std::max<size_t>(2 * n, 1 << 20);
        b->data.reset(new char[b->size]);
        blocks_.push_back(std::move(b));
        own_last_ = true;
    }
    Block &b = *blocks_.back();
    char *p = b.data.get() + b.used;
    b.used += n;
    return p;
}

std::string_view Document::keep(std::string_view s) {
    // Empty strings take no space and come back as an empty view. Other views point at copied
    // bytes with no terminating NUL.
    if (s.empty()) return {};
    char *p = reserve(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
}

std::string_view Document::extend(std::string_view base, std::string_view s) {
    if (base.empty()) return keep(s);
    if (s.empty()) return base;
    if (own_last_ && !blocks_.empty()) {
        Block &b = *blocks_.back();
        // Growing in place works only if base ends exactly where the last block's used part ends
        // and s still fits. If another string was kept in between, both parts are copied to a
        // fresh place below, and the old bytes stay unused.
        if (base.data() + base.size() == b.data.get() + b.used && b.size - b.used >= s.size()) {
            std::memcpy(b.data.get() + b.used, s.data(), s.size());
            b.used += s.size();
            return {base.data(), base.size() + s.size()};
        }
    }
    char *p = reserve(base.size() + s.size());
    std::memcpy(p, base.data(), base.size());
    std::memcpy(p + base.size(), s.data(), s.size());
    return {p, base.size() + s.size()};
}

void Document::add_child(uint32_t parent, uint32_t child) {
    Element &p = nodes[parent];
    if (p.last_child == NONE)
        p.first_child = child;
    else
        nodes[p.last_child].next = child;
    p.last_child = child;
    // The child becomes the last sibling, so it must not still be linked in another list: this
    // would cut off whatever followed it.
    nodes[child].next = NONE;
}

void set_attr(Document &doc, uint32_t id, std::string_view name, std::string_view value) {
    std::string_view v = doc.keep(value);
    Element &e = doc.nodes[id];
    for (uint32_t i = e.attr_begin; i < e.attr_begin + e.attr_count; ++i)
        if (doc.attrs[i].name == name) {
            doc.attrs[i].value = v;
            return;
        }
    std::string_view n = doc.keep(name);
    // An element's attributes must stay contiguous, so one can be added only at the end of the
    // vector. With begin 2, count 3 and 10 attributes in all, the three are copied to 10 to 12,
    // begin becomes 10 and the new one lands at 13. The old slots remain but no longer belong to
    // the element.
    if (e.attr_begin + e.attr_count != doc.attrs.size()) {
        // move the element's attributes to the end, where one more fits
        uint32_t begin = static_cast<uint32_t>(doc.attrs.size());
        for (uint32_t i = 0; i < e.attr_count; ++i) doc.attrs.push_back(doc.attrs[e.attr_begin + i]);
        e.attr_begin = begin;
    }
    doc.attrs.push_back({n, v});
    ++e.attr_count;
}

void wrap_root(Document &doc, std::string_view name, const std::string &value, bool prepend) {
    uint32_t only = doc.nodes[0].first_child;
    // A single child g is reused instead of wrapping it again. The tag must be plain "g"; one in
    // {uri}g form does not match and is wrapped.
    if (only != NONE && doc.nodes[only].next == NONE && doc.nodes[only].tag == "g") {
        if (prepend) {
            const std::string_view *old = doc.get(doc.nodes[only], name);
            std::string joined = value + " " + (old ? std::string(*old) : std::string());
            // Stripping removes the trailing space left when there was no old value. With prepend
            // the new value comes before the old one; without it, the old one is replaced.
            set_attr(doc, only, name, strip_py(joined));
        } else {
            set_attr(doc, only, name, value);
        }
        return;
    }
    uint32_t id = static_cast<uint32_t>(doc.nodes.size());
    doc.nodes.emplace_back();
    Element &g = doc.nodes[id];
    g.tag = doc.keep("g");
    g.attr_begin = static_cast<uint32_t>(doc.attrs.size());
    g.attr_count = 1;
    doc.attrs.push_back({doc.keep(name), doc.keep(value)});
    Element &root = doc.nodes[0];
    // The new group takes over the whole sibling chain by its two ends, so the children themselves
    // are not touched. Text directly inside the root stays with the root.
    doc.nodes[id].first_child = root.first_child;
    doc.nodes[id].last_child = root.last_child;
    // Clearing the links first makes add_child set the group as the root's only child, not append
    // it after the children it now holds.
    root.first_child = root.last_child = NONE;
    doc.add_child(0, id);
}

}  // namespace svg
