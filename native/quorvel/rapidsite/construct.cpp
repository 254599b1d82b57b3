// Web construction: the page and alias tables, the merged AJAX tables, the
// real-time card listing and the start-up checks.
#include "rapidsite.hpp"

namespace rapidsite {

namespace {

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
    return function_with_signature(
        "centrifuge_sub_fn_impl", env().sig_sub_fn,
        [](object cookies) {
            object text = env().json.attr("dumps")(cookies, nb::arg("sort_keys") = true);
            return env().hashlib.attr("sha256")(text.attr("encode")("utf-8")).attr("hexdigest")();
        },
        {.qualname = "Web.__init__.<locals>.centrifuge_sub_fn_impl",
         .doc = "Token subject: the SHA-256 hex digest of the cookies' JSON text (keys sorted)."});
}

void init(Args a) {
    object self = a["self"], pages = a["pages"], name = a["name"], admin_subdomain = a["admin_subdomain"];
    // Arguments, in signature order.
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    check_argument_type(name, &PyUnicode_Type, "name", "str");
    check_argument_type(a["assets_path"], &PyUnicode_Type, "assets_path", "str", true);
    check_argument_type(a["cookie_keys"], &PyList_Type, "cookie_keys", "list", true);
    check_argument_type(a["cookie_options"], &PyDict_Type, "cookie_options", "dict", true);
    check_argument_type(admin_subdomain, &PyUnicode_Type, "admin_subdomain", "str");
    check_argument_type(a["cors_origins"], &PyList_Type, "cors_origins", "list", true);
    for (const char *text : {"centrifuge_url", "centrifuge_api_key", "centrifuge_hmac_secret"})
        check_argument_type(a[text], &PyUnicode_Type, text, "str", true);
    check_argument_type(a["serving_url"], &PyUnicode_Type, "serving_url", "str", true);
    bool enable_cors = truth(a["enable_cors"]), use_socketio = truth(a["use_socketio_support"]),
         use_centrifuge = truth(a["use_centrifuge_support"]), disable_serving = truth(a["disable_serving"]),
         allow_duplicates = truth(a["allow_ajax_duplicates"]), log_errors = truth(a["log_handler_errors"]);

    if (!truth(admin_subdomain.attr("endswith")("/")) || !truth(admin_subdomain.attr("startswith")("/")))
        raise(PyExc_RuntimeError, "Admin subdomain must ends with /");
    self.attr("admin_subdomain") = admin_subdomain;
    self.attr("name") = name;

    auto [page_table, aliases] = unpack<2>(self.attr("_perform_redirects")(pages));
    self.attr("pages") = page_table;
    self.attr("aliases") = aliases;

    object collect_ajax = self.attr("_collect_ajax");
    self.attr("ajax_post") = collect_ajax(self.attr("pages"), "POST", allow_duplicates);
    self.attr("ajax_get") = collect_ajax(self.attr("pages"), "GET", allow_duplicates);
    print_err("Registered Ajax:");
    for (handle key : self.attr("ajax_post")) print_err(add(nb::str("(POST) "), nb::str(key)));
    for (handle key : self.attr("ajax_get")) print_err(add(nb::str("(GET) "), nb::str(key)));

    self.attr("io_cards") = self.attr("_collect_io_cards")(self.attr("pages"));
    print_err("Registered IO events:");
    object seen = nb::steal(PySet_New(nullptr));
    for (handle card : self.attr("io_cards")) {
        object card_name = card.attr("name");
        if (contains(seen, card_name))
            print_err(add(add(add(nb::str("WARNING: Duplicate IO card name: "), nb::str(card_name)), nb::str("; Page: ")),
                          card.attr("_Web__page_name")));
        if (PySet_Add(seen.ptr(), card_name.ptr()) < 0) raise_current();
        for (handle event : card.attr("get_supported_events")())
            print_err(add(add(add(nb::str("(IO) quor"), nb::str(event)), nb::str("_")), nb::str(card_name)));
    }

    self.attr("aggregation_rule") = a["aggregation_rule"];
    self.attr("use_socketio_support") = nb::bool_(use_socketio);
    self.attr("use_centrifuge_support") = nb::bool_(use_centrifuge);
    self.attr("centrifuge_url") = a["centrifuge_url"];
    self.attr("centrifuge_api_key") = a["centrifuge_api_key"];
    self.attr("centrifuge_hmac_secret") = a["centrifuge_hmac_secret"];
    if (use_centrifuge && use_socketio) raise(PyExc_RuntimeError, "Use either Centrifuge or Socketio");
    if (use_centrifuge && !truth(a["centrifuge_hmac_secret"]))
        print_err("WARNING: Centrifugo support is on but centrifuge_hmac_secret is not set: "
                  "/api/centrifuge/gen_token will refuse to issue connection tokens");

    // Each card may use one real-time transport; a channel needs Centrifugo.
    for (handle page : self.attr("pages").attr("values")()) {
        if (!hasattr(page, "fields") || !hasattr(page.attr("fields"), "children")) continue;
        for (handle card : page.attr("fields").attr("children")()) {
            object text = nb::str(card);
            object card_name = getattr_or(card, "name", text);
            expect_type(card_name, &PyUnicode_Type, "str", true);
            bool socketio = truth(getattr_or(card, "use_socketio_support", False));
            bool centrifuge = truth(getattr_or(card, "use_centrifuge_support", False));
            object channel = getattr_or(card, "centrifuge_channel", None);
            if (socketio && centrifuge)
                raise(PyExc_RuntimeError,
                      "Card '%S' on page %S: enable only ONE of use_socketio_support / use_centrifuge_support",
                      card_name.ptr(), class_name(page).ptr());
            if (!channel.is_none() && !centrifuge)
                raise(PyExc_RuntimeError,
                      "Card '%S' on page %S: centrifuge_channel can be set only when use_centrifuge_support=True",
                      card_name.ptr(), class_name(page).ptr());
        }
    }

    object cookie_keys = a["cookie_keys"];
    self.attr("cookie_keys") = cookie_keys.is_none() ? object(nb::list()) : cookie_keys;
    nb::dict cookie_options;
    cookie_options["samesite"] = None;
    if (!a["cookie_options"].is_none()) cookie_options.update(a["cookie_options"]);
    self.attr("cookie_options") = cookie_options;
    object sub_fn = a["centrifuge_sub_fn"];
    self.attr("centrifuge_sub_fn") = sub_fn.is_none() ? make_sub_fn() : sub_fn;
    object cors_origins = a["cors_origins"];
    self.attr("cors_origins") = cors_origins.is_none() ? object(nb::list()) : cors_origins;
    self.attr("enable_cors") = nb::bool_(enable_cors);

    object assets_path = a["assets_path"];
    self.attr("assets_path") = assets_path;
    if (!assets_path.is_none()) print_out("Assets path: ", env().os_path.attr("abspath")(assets_path));

    object here = env().os_path.attr("dirname")(this_module().attr("__file__"));
    self.attr("static_path") = env().os_path.attr("join")(here, "build");
    if (!disable_serving) self.attr("download_static_files")();

    self.attr("storage") = nb::dict();
    self.attr("disable_serving") = nb::bool_(disable_serving);
    self.attr("serving_url") = a["serving_url"];
    if (disable_serving && a["serving_url"].is_none()) print_out("ATTENTION, form submission will be disabled!");

    object logger = a["error_logger"];
    self.attr("error_logger") = logger.is_none() ? env().module_logger : logger;
    self.attr("log_handler_errors") = nb::bool_(log_errors);
}

// Split pages from aliases (entries whose value is a path text).
object perform_redirects(object pages) {
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    nb::dict clean, aliases;
    for (auto [key, value] : nb::borrow<nb::dict>(pages)) {
        if (PyUnicode_Check(value.ptr())) {
            PyObject *paths = PyDict_GetItemWithError(aliases.ptr(), value.ptr());  // one of our lists
            if (!paths) {
                if (PyErr_Occurred()) raise_current();
                nb::list fresh;
                set_item(aliases, value, fresh);
                paths = fresh.ptr();
            }
            if (PyList_Append(paths, key.ptr()) < 0) raise_current();
        } else {
            set_item(clean, key, value);
        }
    }
    return nb::make_tuple(clean, aliases);
}

object page_paths(object self, object page_path) {
    nb::list paths;
    paths.append(page_path);
    object aliases = self.attr("aliases").attr("get")(page_path);
    if (!aliases.is_none()) paths.extend(aliases);
    return paths;
}

object collect_ajax(object pages, object method, bool allow_duplicates) {
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    bool post = method.equal(nb::str("POST"));
    nb::dict result;
    for (handle page : nb::borrow<nb::dict>(pages).values()) {
        object table = page.attr(post ? "ajax_post" : "ajax_get");
        if (!allow_duplicates) {
            object clash = nb::steal(PySet_New(nullptr));
            for (handle key : table) {
                int known = PyDict_Contains(result.ptr(), key.ptr());
                if (known < 0 || (known && PySet_Add(clash.ptr(), key.ptr()) < 0)) raise_current();
            }
            if (PySet_GET_SIZE(clash.ptr()) > 0)
                raise(PyExc_ValueError, "Duplicate AJAX members found: %S", clash.ptr());
        }
        result.attr("update")(table);
    }
    return result;
}

object collect_io_cards(object pages) {
    check_argument_type(pages, &PyDict_Type, "pages", "dict");
    nb::list cards;
    for (handle page : nb::borrow<nb::dict>(pages).values()) {
        object page_name = class_name(page);
        for (handle card : page.attr("get_io_cards")()) {
            object copy = card.attr("copy")();
            copy.attr("_Web__page_name") = page_name;
            cards.append(copy);
        }
    }
    return cards;
}

}  // namespace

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
