// Application assembly and serving, the frontend folder, and content
// precompilation.
#include "frontend_archive.hpp"
#include "rapidsite.hpp"

#include <qv/json.hpp>

namespace rapidsite {

namespace {

object os_call(handle name, handle arg) { return env().os_path.attr(name)(arg); }

// Call `fn(arg)` (or `fn()`) while another error is on its way: an error of
// the call itself is dropped so that the first one reaches the caller.
void quietly(handle fn, handle arg = handle()) {
    PyObject *r = arg ? PyObject_CallOneArg(fn.ptr(), arg.ptr()) : PyObject_CallNoArgs(fn.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// with open(path, "rb") as f: return hashlib.file_digest(f, "sha256").hexdigest()
object sha256_of(handle path) {
    object file = builtin("open")(path, "rb");
    object digest;
    try {
        digest = call_method(env().hashlib.attr("file_digest"_s)(file, "sha256"), "hexdigest"_s);
    } catch (...) {
        quietly(attr(file, "close"_s));
        throw;
    }
    call_method(file, "close"_s);
    return digest;
}

// with zipfile.ZipFile(path) as archive: archive.extractall(folder)
// extractall drops leading slashes, drive letters and ".." parts of the
// entries' names: every entry lands inside `folder`.
void extract_all(handle path, handle folder) {
    object archive = import("zipfile").attr("ZipFile"_s)(path);
    try {
        archive.attr("extractall"_s)(folder);
    } catch (...) {
        quietly(attr(archive, "close"_s));
        throw;
    }
    call_method(archive, "close"_s);
}

// The frontend ships with the package as `build` beside this module; only
// when that folder is missing is the release archive fetched. Its digest is
// checked before anything is unpacked, it is unpacked into a new sibling
// folder whose `build` is renamed into place in one step (an interrupted
// unpack leaves no half frontend behind), and the archive is removed whatever
// happens after the download. When several servers fetch at once, the first
// frontend in place stays and the others go on with it.
void download_static_files(object self) {
    object static_path = attr<"static_path">(self);
    if (truth(os_call("lexists"_s, static_path))) return;  // any entry, a dangling link too
    object url = attr<"FRONTEND_ARCHIVE_URL">(self);
    object expected = attr<"FRONTEND_ARCHIVE_SHA256">(self);
    bool hex64 =
        PyUnicode_Check(expected.ptr()) && truth(import("re").attr("fullmatch"_s)("[0-9a-fA-F]{64}", expected));
    if (!hex64)
        raise(PyExc_ValueError,
              "FRONTEND_ARCHIVE_SHA256 must be the archive's SHA-256 digest (64 hexadecimal digits), got %R: "
              "the frontend archive is never unpacked unchecked",
              expected.ptr());
    object url_download_file = attr(import("quorvel.hub.checkpoint"), "url_download_file"_s);
    object here = os_call("dirname"_s, static_path);
    object cached_path = env().os_path.attr("join"_s)(here, "static.zip");
    url_download_file(nb::arg("url") = url, nb::arg("cached_path") = cached_path);

    object remove = attr(env().os, "remove"_s);
    try {
        object digest = sha256_of(cached_path);
        if (!digest.equal(call_method(expected, "lower"_s)))
            raise(PyExc_RuntimeError, "The frontend archive from %R has SHA-256 %U, expected %U: nothing was unpacked",
                  url.ptr(), digest.ptr(), expected.ptr());
        object unpacking = import("tempfile").attr("mkdtemp"_s)(nb::arg("prefix") = ".build-", nb::arg("dir") = here);
        object rmtree = attr(import("shutil"), "rmtree"_s);
        try {
            extract_all(cached_path, unpacking);
            object unpacked = env().os_path.attr("join"_s)(unpacking, "build");
            if (!truth(os_call("isdir"_s, unpacked)))
                raise(PyExc_RuntimeError, "The frontend archive from %R holds no top-level folder 'build'", url.ptr());
            env().os.attr("rename"_s)(unpacked, static_path);
        } catch (...) {
            quietly(rmtree, unpacking);
            throw;
        }
        rmtree(unpacking);
    } catch (...) {
        quietly(remove, cached_path);
        // Another server of this installation, started together with this
        // one, has put its (checked) frontend in place meanwhile: the rename
        // found the folder taken, or the shared archive was already gone.
        if (truth(os_call("lexists"_s, static_path))) return;
        throw;
    }
    PyObject *removed = PyObject_CallOneArg(remove.ptr(), cached_path.ptr());
    if (removed) Py_DECREF(removed);
    else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) PyErr_Clear();  // removed by the other
    else raise_current();
}

object get_app(object self, nb::dict app_kwgs) {
    object app = app_kwgs.attr("pop"_s)("app", None);
    if (app.is_none()) app = call_kw(env().FastAPI, app_kwgs);
    if (truth(attr<"enable_cors">(self))) {
        nb::list any;
        any.append("*");
        nb::list expose;
        expose.append("Set-Cookie");
        app.attr("add_middleware"_s)(env().CORSMiddleware, nb::arg("allow_origins") = attr<"cors_origins">(self),
                                   nb::arg("allow_credentials") = true, nb::arg("allow_methods") = any,
                                   nb::arg("allow_headers") = nb::list(any), nb::arg("expose_headers") = expose);
    }
    self.attr("add_endpoints"_s)(app);
    if (truth(attr<"disable_serving">(self))) return app;

    // The frontend: each asset folder as static files, then every other
    // address under the prefix answered with index.html.
    object P = attr<"admin_subdomain">(self);
    object static_path = attr<"static_path">(self);
    for (handle entry : env().os.attr("listdir"_s)(static_path)) {
        object folder = env().os_path.attr("join"_s)(static_path, entry);
        if (!truth(os_call("isdir"_s, folder))) continue;
        app.attr("mount"_s)(add(add(P, entry), nb::str("/")),
                          env().StaticFiles(nb::arg("directory") = folder),
                          nb::arg("name") = add(nb::str("Static for "), entry));
    }
    // The page's context is the request alone; the shipped index.html reads
    // the title and the live-event settings from `web`, a global of this
    // renderer (as `url_for` is one).
    object templates = env().Jinja2Templates(nb::arg("directory") = static_path);
    set_item(attr(attr(templates, "env"_s), "globals"_s), nb::str("web"), self);
    object serve_react_app = function_with_signature(
        "serve_react_app", env().sig_serve,
        [templates](object request, object full_path) -> Co {
            nb::dict context;
            context["request"] = request;
            co_return templates.attr("TemplateResponse"_s)(request, "index.html", context);
        },
        {.qualname = "Web.get_app.<locals>.serve_react_app"});
    app.attr("get"_s)(add(P, nb::str("{full_path:path}")))(serve_react_app);
    return app;
}

void run(object self, object host, object port, bool debug, nb::dict options) {
    object app = call_method(self, "get_app"_s);
    // Socket.IO's log of every packet sent and received only in debug mode.
    if (truth(attr<"use_socketio_support">(self)))
        self.attr("get_socketio"_s)(app, nb::arg("engineio_logger") = debug);
    if (truth(attr<"use_centrifuge_support">(self))) self.attr("get_centrifuge"_s)(app);
    for (const char *name : {"host", "port", "reload"})
        if (PyDict_GetItemString(options.ptr(), name))
            raise(PyExc_TypeError, "run() got multiple values for keyword argument '%s'", name);
    if (debug) {
        // uvicorn reloads only an application named by an import string; given
        // the application object with reload on, it exits without serving.
        print_err("NOTICE: auto-reload needs the application as an import string; "
                  "serving this application without reload");
    }
    nb::dict kw;
    kw["host"] = host;
    kw["port"] = port;
    kw["reload"] = false;
    kw.update(options);
    PyObject *r = PyObject_Call(attr(import("uvicorn"), "run"_s).ptr(), nb::make_tuple(app).ptr(), kw.ptr());
    if (!r) raise_current();
    Py_DECREF(r);
}

// json.dumps's `default` for compile: a record (a dataclass instance) as
// dataclasses.asdict gives it; anything else refused as json.dumps refuses it.
object record_as_dict() {
    static object *fn = [] {
        object dataclasses = import("dataclasses");
        object is_dataclass = attr(dataclasses, name<"is_dataclass">()), asdict = attr(dataclasses, name<"asdict">());
        return new object(function("record_as_dict", "o", [is_dataclass, asdict](object o) -> object {
            if (!PyType_Check(o.ptr()) && truth(is_dataclass(o))) return asdict(o);
            raise(PyExc_TypeError, "Object of type %U is not JSON serializable", class_name(o).ptr());
        }));
    }();
    return *fn;
}

void compile(object self, object output_path, object level, object exclude_routes) {
    if (exclude_routes.is_none()) exclude_routes = nb::list();
    nb::dict pages, components;
    for (handle item : call_method(attr<"pages">(self), "items"_s)) {
        object route = item[0], page = item[1];
        if (contains(exclude_routes, route)) continue;
        if (!nb::isinstance(page, env().AsyncPage) || !qv::hasattr(page, "fields"_s))
            raise(PyExc_RuntimeError, "Page %S :: %S has no fields to compile", route.ptr(), page.ptr());
        object compilation = page.attr("compile"_s)(nb::arg("level") = level);
        if (!level.equal(nb::str("none"))) {
            for (handle path : self.attr("_page_paths"_s)(route))
                set_item(pages, path, attr(compilation, "compiled_content"_s));
        }
        components.attr("update"_s)(attr(compilation, "compiled_components"_s));
    }
    if (output_path.is_none()) return;
    output_path.attr("mkdir"_s)(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    nb::dict content;
    content["pages"] = pages;
    content["components"] = components;
    // json.dumps(content) with records in card data (a dataclass given as a
    // style, ...) in their dictionary form: what the runtime's writer declines
    // goes through json.dumps itself, which refuses everything else that JSON
    // cannot hold with its TypeError. The text is whole before the file is
    // opened, so a refused value leaves an earlier content.json as it was.
    object text = qv::json::dumps_str(content, qv::json::DUMPS);
    if (!text.is_valid()) text = env().json.attr("dumps"_s)(content, nb::arg("default") = record_as_dict());
    object target = nb::steal(PyNumber_TrueDivide(output_path.ptr(), nb::str("content.json").ptr()));
    if (!target.is_valid()) raise_current();
    object file = builtin("open")(target, "w");
    object written = call_method(file, "__enter__"_s);
    try {
        written.attr("write"_s)(text);
    } catch (nb::python_error &e) {
        file.attr("__exit__"_s)(e.type(), e.value(), e.traceback());
        throw;
    }
    file.attr("__exit__"_s)(None, None, None);
}

}  // namespace

void define_serving(Class &web) {
    web.def("get_app", "self, **app_kwgs", get_app,
            {.doc = "Build the FastAPI application: CORS (when on), every route of the route\n"
                    "table, then the frontend's asset folders and its catch-all page. The\n"
                    "keyword ``app`` names an application to populate; other keywords go to\n"
                    "the FastAPI constructor."})
        .def("run", "self, host: str = '0.0.0.0', port: int = 8008, debug: bool = True, **options", run,
             {.doc = "Serve the application with uvicorn until it stops. The application object\n"
                     "is served without auto-reload (uvicorn reloads only an import string);\n"
                     "Socket.IO logs each packet only with ``debug``.",
              .returns = "None"})
        .def("handle_cookies", "self, **data", [](object, nb::dict data) { return data; },
             {.doc = "Return the keyword arguments as a dict."})
        .def("download_static_files", "self", download_static_files,
             {.doc = "Fetch and unpack the frontend archive (``FRONTEND_ARCHIVE_URL``, checked\n"
                     "against ``FRONTEND_ARCHIVE_SHA256``) when ``static_path`` is missing.",
              .returns = "None"})
        .def("add_assets_directory", "self, storage_name: str, assets_path: str",
             [](object self, object storage_name, object assets_path) {
                 set_item(attr<"storage">(self), storage_name, assets_path);
             },
             {.doc = "Record ``assets_path`` in ``storage`` under ``storage_name``.", .returns = "None"})
        .attr("FRONTEND_ARCHIVE_URL", nb::str(FRONTEND_ARCHIVE_URL))
        .attr("FRONTEND_ARCHIVE_SHA256", nb::str(FRONTEND_ARCHIVE_SHA256))
        .def("compile",
             "self, output_path: Optional[Path] = None, level: Literal['fields', 'data', 'none'] = 'fields', "
             "exclude_routes: Optional[Collection[str]] = None",
             compile,
             {.doc = "Precompile every page (but the excluded ones) at ``level``; with an\n"
                     "``output_path`` directory, write its content and components to\n"
                     "``content.json`` there.",
              .returns = "None"});
}

}  // namespace rapidsite
