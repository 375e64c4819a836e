/*
 * Turns a text signature such as "f(a, b=1, *, c=2)" into ordered positional names, a required
 * count and keyword-only names, then uses that to place fastcall arguments into a slot array.
 * Slots hold the positional names first and the keyword-only names after them. match_arguments
 * fills them from positional arguments and keywords and raises TypeError with messages shaped like
 * the interpreter's own.
 */
#include "python/frame/signature.hpp"

#include "core/support/panic.hpp"

#include <cstring>

namespace orvik::py {

namespace {

// Strips spaces only; tabs or other whitespace stay part of the name.
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string name_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // For three names, nothing goes before the first, ", " before the second and ", and "
        // before the third; two names get just " and ".
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw_error();
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// For "f(a, b, c=1, *, d=2)" the result is name f, positional a, b, c, required 2 and keyword_only
// d. Only names before the first default count as required. Default text is discarded, and
// keyword-only names are never required.
Signature parse_signature(std::string_view text) {
    Signature signature;
    auto open = text.find('(');
    ensure(open != std::string_view::npos && text.back() == ')', "malformed text signature");
    signature.name = std::string(text.substr(0, open));
    std::string_view list = text.substr(open + 1, text.size() - open - 2);
    bool keyword_only = false;
    bool seen_default = false;
    while (!trim(list).empty()) {
        auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        auto equals = item.find('=');
        std::string name(trim(item.substr(0, equals)));
        if (keyword_only) {
            signature.keyword_only.push_back(name);
            continue;
        }
        if (equals == std::string_view::npos && !seen_default) ++signature.required;
        seen_default = seen_default || equals != std::string_view::npos;
        signature.positional.push_back(name);
    }
    return signature;
}

void match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) {
    const std::string function = signature.name + "()";
    const std::size_t n_positional = signature.positional.size();
    const std::size_t given = static_cast<std::size_t>(nargs);
    for (std::size_t i = 0; i < signature.size(); ++i) slots[i] = nullptr;

    // With required 1 and three positional names, four arguments give "f() takes from 1 to 3
    // positional arguments but 4 were given".
    if (given > n_positional) {
        std::string verb = given == 1 ? "was" : "were";
        std::string counts = signature.required == n_positional
                                 ? std::to_string(n_positional)
                                 : "from " + std::to_string(signature.required) + " to " + std::to_string(n_positional);
        raise(PyExc_TypeError, function + " takes " + counts + " positional arguments but " + std::to_string(given) +
                                   " " + verb + " given");
    }
    for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];

    // Keyword values follow the positional ones in args, so keyword k sits at args[nargs + k].
    Py_ssize_t n_keywords = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        std::string keyword = utf8(PyTuple_GetItem(kwnames, k));
        std::size_t slot = signature.size();
        // Keyword-only names are searched before positional ones; slot stays at signature.size()
        // when no name matches.
        for (std::size_t j = 0; j < signature.keyword_only.size() && slot == signature.size(); ++j)
            if (signature.keyword_only[j] == keyword) slot = n_positional + j;
        for (std::size_t j = 0; j < n_positional && slot == signature.size(); ++j)
            if (signature.positional[j] == keyword) slot = j;
        if (slot == signature.size())
            raise(PyExc_TypeError, function + " got an unexpected keyword argument '" + keyword + "'");
        // A slot that is already filled, by a positional argument or an earlier keyword, means the
        // same parameter was given twice.
        if (slots[slot]) raise(PyExc_TypeError, function + " got multiple values for argument '" + keyword + "'");
        slots[slot] = args[nargs + k];
    }

    // Checked only when too few positional arguments came, since keywords may have filled the
    // rest; missing keyword-only names are never reported.
    if (given < signature.required) {
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < signature.required; ++i)
            if (!slots[i]) missing.push_back(signature.positional[i]);
        if (!missing.empty())
            raise(PyExc_TypeError, function + " missing " + std::to_string(missing.size()) + " required positional " +
                                       (missing.size() == 1 ? "argument" : "arguments") + ": " + name_list(missing));
    }
}

}  // namespace orvik::py
