/*
 * Goes through Common::Uri instead of joining text, so ToString encodes the name and checks the
 * result.
 */
#include "common/uri/arl_uri.h"

#include "common/uri/uri.h"

namespace Core {

Common::String MakeArlUri(const Common::String& name) {
    // "arl" has no ":", so it parses as a local path with scheme "file"; both components are
    // replaced next.
    Common::Uri uri(u"arl");
    uri.SetScheme(u"arl");
    uri.SetPath(u"/" + name);
    return uri.ToString();
}

Common::String AppendToArlUri(const Common::String& base, const Common::String& name) {
    if (base.empty()) return MakeArlUri(name);
    Common::Uri uri(base);
    Common::String path = uri.GetPath();
    if (path.empty() || path.back() != u'/') path += u'/';
    path += name;
    uri.SetPath(path);
    return uri.ToString();
}

}  // namespace Core
