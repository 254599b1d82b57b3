// Web construction: the page and alias tables, the merged AJAX tables, the
// real-time card listing and the start-up checks.
#include "rapidsite.hpp"

namespace rapidsite {

namespace {

// Parameter text of `__init__`. `init` looks its arguments up by these names, so a parameter
// renamed here must be renamed there as well.
const char *const INIT_PARAMS =
    "self, pages: Dict[str, Any], name: str = 'MarnexWebDemo', "
    "aggregation_rule: AggregationRuleType = 'by_underscore', assets_path: Optional[str] = None, "
    "enable_cors: bool = False, cookie_keys: Optional[List[str]] = None, "
    "cookie_options: Optional[Dict[str, Any]] = None, admin_subdomain: str = '/', "
    "cors_origins: Optional[List[str]] = None, use_socketio_support: bool = False, "
    "use_centrifuge_support: bool = False, centrifuge_url: Optional[str] = None, "
    "centrifuge_api_key: Optional[str] = None, centrifuge_hmac_secret: Optional[str] = None, "
    "centrifuge_sub_fn: Optional[Callable[[dict], str]] = None, disable_serving: bool = False, "
    "serving_url: Optional[str] = None, allow_ajax_duplicates: bool = False, "
    "error_logger: Optional[logging.Logger] = None, log_handler_errors: bool = True";

// The default subject of Centrifugo connection tokens: the SHA-256 digest of
// the selected cookies as JSON text with sorted keys.
object make_sub_fn() {
    // Used when no `centrifuge_sub_fn` is given. The subject depends only on the cookies passed
    // in, so the same cookies give the same subject on every call.
    return function_with_signature(
        "centrifuge_sub_fn_impl", env().sig_sub_fn,
        [](object cookies) {
            // Sorting makes the digest independent of cookie order: {"b": "1", "a": "2"} and {"a":
            // "2", "b": "1"} both become {"a": "2", "b": "1"} before hashing.
            object text = env().json.attr("dumps"_s)(cookies, nb::arg("sort_keys") = true);
            return call_method(env().hashlib.attr("sha256"_s)(text.attr("encode"_s)("utf-8")), "hexdigest"_s);
        },
        {.qualname = "Web.__init__.<locals>.centrifuge_sub_fn_impl",
         .doc = "Token subject: the SHA-256 hex digest of the cookies' JSON text (keys sorted)."});
}

// The order of steps matters: the pages are split from the aliases first, because the AJAX tables,
// the card listing and the transport checks all read `self.pages` back. The helpers are looked up
// on `self`, so a subclass can replace them. An exception from any step leaves the object with
// only the attributes set so far.
void init(Args a) {
    object self = a["self"], pages = a["pages"], name = a["name"], admin_subdomain = a["admin_subdomain"];
    // Arguments, in signature order.
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    check_argument_type(name, &PyUnicode_Type, "name", "str");
    // The trailing `true` also admits None, for the parameters whose default is None.
    check_argument_type(a["assets_path"], &PyUnicode_Type, "assets_path", "str", true);
    check_argument_type(a["cookie_keys"], &PyList_Type, "cookie_keys", "list", true);
    check_argument_type(a["cookie_options"], &PyDict_Type, "cookie_options", "dict", true);
    check_argument_type(admin_subdomain, &PyUnicode_Type, "admin_subdomain", "str");
    check_argument_type(a["cors_origins"], &PyList_Type, "cors_origins", "list", true);
    for (const char *text : {"centrifuge_url", "centrifuge_api_key", "centrifuge_hmac_secret"})
        check_argument_type(a[text], &PyUnicode_Type, text, "str", true);
    check_argument_type(a["serving_url"], &PyUnicode_Type, "serving_url", "str", true);
    // Flags are taken by truth value rather than by type, so 1 or a non-empty text counts as on.
    // What is stored on `self` later is a plain bool.
    bool enable_cors = truth(a["enable_cors"]), use_socketio = truth(a["use_socketio_support"]),
         use_centrifuge = truth(a["use_centrifuge_support"]), disable_serving = truth(a["disable_serving"]),
         allow_duplicates = truth(a["allow_ajax_duplicates"]), log_errors = truth(a["log_handler_errors"]);

    // Both slashes are required: "/" and "/admin/" pass, "/admin" and "admin/" do not. Form
    // redirects rely on this shape, as they append a path stripped of its leading slash: "/admin/"
    // and "/users" give "/admin/users".
    if (!truth(admin_subdomain.attr("endswith"_s)("/")) || !truth(admin_subdomain.attr("startswith"_s)("/")))
        raise(PyExc_RuntimeError, "Admin subdomain must ends with /");
    nb::setattr(self, "admin_subdomain"_s, admin_subdomain);
    nb::setattr(self, "name"_s, name);

    auto [page_table, aliases] = unpack<2>(self.attr("_perform_redirects"_s)(pages));
    nb::setattr(self, "pages"_s, page_table);
    nb::setattr(self, "aliases"_s, aliases);

    // POST and GET are merged separately, so the same key may appear once in each table without
    // counting as a duplicate.
    object collect_ajax = attr<"_collect_ajax">(self);
    nb::setattr(self, "ajax_post"_s, collect_ajax(attr<"pages">(self), "POST", allow_duplicates));
    nb::setattr(self, "ajax_get"_s, collect_ajax(attr<"pages">(self), "GET", allow_duplicates));
    print_err("Registered Ajax:");
    for (handle key : attr<"ajax_post">(self)) print_err(add(nb::str("(POST) "), nb::str(key)));
    for (handle key : attr<"ajax_get">(self)) print_err(add(nb::str("(GET) "), nb::str(key)));

    nb::setattr(self, "io_cards"_s, self.attr("_collect_io_cards"_s)(attr<"pages">(self)));
    print_err("Registered IO events:");
    // Names met so far, across all pages. Unlike a duplicate AJAX key, a repeated card name only
    // prints a warning, from its second use on.
    object seen = nb::steal(PySet_New(nullptr));
    for (handle card : attr<"io_cards">(self)) {
        object card_name = attr(card, "name"_s);
        if (contains(seen, card_name))
            print_err(add(add(add(nb::str("WARNING: Duplicate IO card name: "), nb::str(card_name)), nb::str("; Page: ")),
                          attr(card, "_Web__page_name"_s)));
        if (PySet_Add(seen.ptr(), card_name.ptr()) < 0) raise_current();
        // An event "change" of a card "chart" is listed as "(IO) quorchange_chart".
        for (handle event : call_method(card, "get_supported_events"_s))
            print_err(add(add(add(nb::str("(IO) quor"), nb::str(event)), nb::str("_")), nb::str(card_name)));
    }

    nb::setattr(self, "aggregation_rule"_s, a["aggregation_rule"]);
    nb::setattr(self, "use_socketio_support"_s, nb::bool_(use_socketio));
    nb::setattr(self, "use_centrifuge_support"_s, nb::bool_(use_centrifuge));
    nb::setattr(self, "centrifuge_url"_s, a["centrifuge_url"]);
    nb::setattr(self, "centrifuge_api_key"_s, a["centrifuge_api_key"]);
    nb::setattr(self, "centrifuge_hmac_secret"_s, a["centrifuge_hmac_secret"]);
    // The two transports exclude each other for the whole application; leaving both off is
    // accepted.
    if (use_centrifuge && use_socketio) raise(PyExc_RuntimeError, "Use either Centrifuge or Socketio");
    if (use_centrifuge && !truth(a["centrifuge_hmac_secret"]))
        print_err("WARNING: Centrifugo support is on but centrifuge_hmac_secret is not set: "
                  "/api/centrifuge/gen_token will refuse to issue connection tokens");

    // Each card may use one real-time transport; a channel needs Centrifugo.
    for (handle page : call_method(attr<"pages">(self), "values"_s)) {
        // Pages without `fields`, or whose `fields` has no `children`, have no cards to check here
        // and are passed over.
        if (!qv::hasattr(page, "fields"_s) || !qv::hasattr(attr(page, "fields"_s), "children"_s)) continue;
        for (handle card : call_method(attr(page, "fields"_s), "children"_s)) {
            // The card's text stands in for a missing `name`, so the messages below can still
            // point to the card.
            object text = nb::str(card);
            object card_name = getattr_or(card, "name"_s, text);
            expect_type(card_name, &PyUnicode_Type, "str", true);
            bool socketio = truth(getattr_or(card, "use_socketio_support"_s, False));
            bool centrifuge = truth(getattr_or(card, "use_centrifuge_support"_s, False));
            object channel = getattr_or(card, "centrifuge_channel"_s, None);
            if (socketio && centrifuge)
                raise(PyExc_RuntimeError,
                      "Card '%S' on page %S: enable only ONE of use_socketio_support / use_centrifuge_support",
                      card_name.ptr(), class_name(page).ptr());
            // The test is for None, not for truth, so even an empty channel text counts as set and
            // needs `use_centrifuge_support`.
            if (!channel.is_none() && !centrifuge)
                raise(PyExc_RuntimeError,
                      "Card '%S' on page %S: centrifuge_channel can be set only when use_centrifuge_support=True",
                      card_name.ptr(), class_name(page).ptr());
        }
    }

    object cookie_keys = a["cookie_keys"];
    // A list given by the caller is stored itself, not copied, so later changes to it show here.
    // The cookie options below are merged into a new dict instead.
    nb::setattr(self, "cookie_keys"_s, cookie_keys.is_none() ? object(nb::list()) : cookie_keys);
    nb::dict cookie_options;
    // Set before the caller's options are merged so that they can override it: {"samesite": "lax",
    // "secure": True} ends up unchanged, while {"secure": True} gains a `samesite` of None.
    cookie_options["samesite"] = None;
    if (!a["cookie_options"].is_none()) cookie_options.update(a["cookie_options"]);
    nb::setattr(self, "cookie_options"_s, cookie_options);
    object sub_fn = a["centrifuge_sub_fn"];
    nb::setattr(self, "centrifuge_sub_fn"_s, sub_fn.is_none() ? make_sub_fn() : sub_fn);
    object cors_origins = a["cors_origins"];
    nb::setattr(self, "cors_origins"_s, cors_origins.is_none() ? object(nb::list()) : cors_origins);
    nb::setattr(self, "enable_cors"_s, nb::bool_(enable_cors));

    object assets_path = a["assets_path"];
    nb::setattr(self, "assets_path"_s, assets_path);
    if (!assets_path.is_none()) print_out("Assets path: ", env().os_path.attr("abspath"_s)(assets_path));

    object here = env().os_path.attr("dirname"_s)(attr(this_module(), "__file__"_s));
    nb::setattr(self, "static_path"_s, env().os_path.attr("join"_s)(here, "build"));
    // Runs once `static_path` is set, but before `storage`, `disable_serving`, `serving_url` and
    // `error_logger` are, so an implementation of `download_static_files` cannot count on those
    // four.
    if (!disable_serving) call_method(self, "download_static_files"_s);

    nb::setattr(self, "storage"_s, nb::dict());
    nb::setattr(self, "disable_serving"_s, nb::bool_(disable_serving));
    nb::setattr(self, "serving_url"_s, a["serving_url"]);
    if (disable_serving && a["serving_url"].is_none()) print_out("ATTENTION, form submission will be disabled!");

    object logger = a["error_logger"];
    nb::setattr(self, "error_logger"_s, logger.is_none() ? env().module_logger : logger);
    nb::setattr(self, "log_handler_errors"_s, nb::bool_(log_errors));
}

// Split pages from aliases (entries whose value is a path text).
object perform_redirects(object pages) {
    // For {"/": home, "/index": "/", "/main": "/"} the page table is {"/": home} and the alias
    // table is {"/": ["/index", "/main"]}. Both keep the order of `pages`.
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    nb::dict clean, aliases;
    for (auto [key, value] : nb::borrow<nb::dict>(pages)) {
        if (PyUnicode_Check(value.ptr())) {
            // A null result means either a missing key or a failed lookup, and only the pending
            // Python error tells them apart.
            PyObject *paths = PyDict_GetItemWithError(aliases.ptr(), value.ptr());  // one of our lists
            if (!paths) {
                if (PyErr_Occurred()) raise_current();
                nb::list fresh;
                set_item(aliases, value, fresh);
                // `paths` is a borrowed pointer. It outlives `fresh` because the alias table now
                // holds its own reference to the list.
                paths = fresh.ptr();
            }
            if (PyList_Append(paths, key.ptr()) < 0) raise_current();
        } else {
            set_item(clean, key, value);
        }
    }
    return nb::make_tuple(clean, aliases);
}

// With aliases {"/": ["/index"]}, "/" gives ["/", "/index"], and a path without aliases gives just
// itself. The list is new each time, so changing it leaves the alias table alone.
object page_paths(object self, object page_path) {
    nb::list paths;
    paths.append(page_path);
    object aliases = attr<"aliases">(self).attr("get"_s)(page_path);
    if (!aliases.is_none()) paths.extend(aliases);
    return paths;
}

object collect_ajax(object pages, object method, bool allow_duplicates) {
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    // The comparison is exact: anything but "POST", even "post", selects the GET tables.
    bool post = method.equal(nb::str("POST"));
    nb::dict result;
    for (handle page : nb::borrow<nb::dict>(pages).values()) {
        object table = attr(page, post ? "ajax_post"_s : "ajax_get"_s);
        if (!allow_duplicates) {
            // Collects every key of this page that an earlier page already has, so the error names
            // them all at once. One page object entered under two paths clashes with itself if its
            // table has keys; an alias does not, since it never reaches the page table.
            object clash = nb::steal(PySet_New(nullptr));
            for (handle key : table) {
                // Gives 1 for present, 0 for absent and -1 for an error such as an unhashable key.
                int known = PyDict_Contains(result.ptr(), key.ptr());
                if (known < 0 || (known && PySet_Add(clash.ptr(), key.ptr()) < 0)) raise_current();
            }
            if (PySet_GET_SIZE(clash.ptr()) > 0)
                raise(PyExc_ValueError, "Duplicate AJAX members found: %S", clash.ptr());
        }
        // Must follow the check, or each key of the page would be found in `result` and reported
        // as its own duplicate.
        result.attr("update"_s)(table);
    }
    return result;
}

object collect_io_cards(object pages) {
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    nb::list cards;
    for (handle page : nb::borrow<nb::dict>(pages).values()) {
        object page_name = class_name(page);
        for (handle card : call_method(page, "get_io_cards"_s)) {
            // The tag goes on a copy, so the page's own card stays untouched and a card shared by
            // two pages gets a separate tag for each.
            object copy = call_method(card, "copy"_s);
            // This is the spelling Python gives `__page_name` inside a class named `Web`. A plain
            // string attribute name is not mangled, so it is written out in full.
            nb::setattr(copy, "_Web__page_name"_s, page_name);
            cards.append(copy);
        }
    }
    return cards;
}

}  // namespace

// `init` finds the three static helpers by the names registered here, so both places must agree.
// `__init__` is registered with `check_types` off and checks its arguments itself.
void define_construction(Class &web) {
    web.def("__init__", INIT_PARAMS, init, {.check_types = false})
        .staticmethod("_perform_redirects", "pages: Dict[str, Any]", perform_redirects,
                      {.doc = "Split ``pages`` into the page table and the alias table (target path ->\n"
                              "alias paths); an entry whose value is a path text is an alias.",
                       .returns = "tuple[Dict[str, Any], Dict[str, List[str]]]"})
        .def("_page_paths", "self, page_path: str", page_paths,
             {.doc = "The page's own path followed by its aliases.", .returns = "List[str]"})
        .staticmethod("_collect_ajax", "pages: Dict[str, Any], method: str = 'POST', allow_ajax_duplicates: bool = False",
                      collect_ajax,
                      {.doc = "Merge the pages' AJAX tables for ``method`` (\"POST\", else GET); a key on\n"
                              "two pages is refused unless duplicates are allowed (the later page wins).",
                       .returns = "Dict[str, Any]"})
        .staticmethod("_collect_io_cards", "pages: Dict[str, Any]", collect_io_cards,
                      {.doc = "Copies of the pages' real-time cards, each tagged with its page's class name.",
                       .returns = "List[Any]"});
}

}  // namespace rapidsite
