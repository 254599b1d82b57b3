// Weightstore: where a checkpoint comes from, the checkpoint cache, state-dict
// key rewriting and loading.
//
// A source exists for Weightstore only through the class-level registries
// DOWNLOADERS and UPLOADERS, which the source modules fill when they are
// imported; this module imports none of them. The cache test is presence
// alone: whatever stands at <cache folder>/<filename> is the checkpoint. The
// tensor library is imported only when a checkpoint is read.
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

// What the methods share, set once by the module body. Never freed: its
// objects live as long as the process.
struct Env {
    object mod, os, os_path;
    // Assigned at the very end of the module body, once the class is built. init hands it to
    // super(), which needs the class that defines the method: with the caller's own class, a
    // subclass instance would find this same __init__ again and recurse.
    object store;         // the Weightstore class itself (not the caller's class)
    // Runs parallel to the values array in determine_location: entry i here names the kind of the
    // value at index i there. A new location needs a place in both, at the same index, and in the
    // loop of the module body that fills this one.
    object locations[6];  // FileLocation members in the order determine_location tries them
};

// A plain static object would release its Python references during process exit, when the
// interpreter may already be gone; the leaked pointer has no destructor to run.
Env &env() {
    static Env *e = new Env();
    return *e;
}

// os.getenv(name, default)
object getenv(handle name, handle fallback) {
    // Reads os.environ at each call, so a variable changed from Python takes effect at once. The
    // fallback covers an unset variable only; one set to an empty text returns that text.
    return attr(env().os, "environ"_s).attr("get"_s)(name, fallback);
}

// with cm as value: body(value)
// An error raised in the body goes to cm.__exit__; it is raised again unless
// __exit__ reports it handled.
template <typename F>
void with(handle cm, F &&body) {
    // Looked up before __enter__ runs, so that an object without __exit__ fails while there is
    // still nothing to close.
    object exit = attr(cm, "__exit__"_s);
    object value = call_method(cm, "__enter__"_s);
    try {
        body(value);
    } catch (nb::python_error &e) {
        handle tb = e.traceback() ? e.traceback() : None;
        // When __exit__ returns a true value the error ends here and the caller carries on, with
        // whatever the body had assigned so far. An error raised by __exit__ itself leaves in
        // place of the first one.
        if (!truth(exit(e.type(), e.value(), tb))) throw;
        return;
    }
    exit(None, None, None);
}

// f(*args, **kwargs)
object call(handle f, handle args, handle kwargs) {
    // PyObject_Call wants a real tuple and a real dict, and returns a new reference or null with
    // the Python error set. steal takes over that reference without counting it again.
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// ---------------------------------------------------------------- cache ----

object get_torch_home() {
    // The variable names and the default folder are read from the module's attributes at each
    // call, so reassigning them there changes the result. With neither variable set, "~/.cache"
    // joins to "~/.cache/torch"; with only XDG_CACHE_HOME=/data the result is /data/torch;
    // TORCH_HOME is used as it stands, without "torch" appended.
    handle mod = env().mod;
    object xdg = getenv(attr(mod, "ENV_XDG_CACHE_HOME"_s), attr(mod, "DEFAULT_CACHE_DIR"_s));
    object home = getenv(attr(mod, "ENV_TORCH_HOME"_s), env().os_path.attr("join"_s)(xdg, "torch"));
    // Expanded last, so a leading "~" works in the environment variables as well as in the
    // default.
    return env().os_path.attr("expanduser"_s)(home);
}

void init(object self, object filename, object gdrive, object url, object path, object cloudgrab, object vaultdir,
          object vaultlink, object archive_rel_path, object load_function) {
    call_method(super(env().store, self), "__init__"_s);
    nb::setattr(self, "filename"_s, filename);
    // Goes through self, so a subclass can override the choice, and by keyword, because the
    // parameter order here differs from that of determine_location. With no location given the
    // call raises, and the store is never finished.
    auto [location, location_path] = unpack<2>(self.attr("determine_location"_s)(
        nb::arg("gdrive") = gdrive, nb::arg("url") = url, nb::arg("path") = path, nb::arg("cloudgrab") = cloudgrab,
        nb::arg("vaultdir") = vaultdir, nb::arg("vaultlink") = vaultlink));
    nb::setattr(self, "file_location"_s, location);
    nb::setattr(self, "location_path"_s, location_path);
    // load_target recognises the text "all" as the request for the whole archive, so None must not
    // be stored here.
    nb::setattr(self, "archive_rel_path"_s, archive_rel_path.is_none() ? nb::str("all") : archive_rel_path);
    nb::setattr(self, "load_function"_s, load_function);
}

object determine_location(object, object gdrive, object cloudgrab, object path, object url, object vaultdir,
                          object vaultlink) {
    // First given wins, in this order (not the parameter order).
    const object values[] = {gdrive, url, path, cloudgrab, vaultdir, vaultlink};
    // Only None counts as not given; an empty text is taken as a location. With url="u" and
    // path="p" the result is (URL, "u"), and the path is dropped without an error.
    for (size_t i = 0; i < 6; ++i)
        if (!values[i].is_none()) return nb::make_tuple(env().locations[i], values[i]);
    raise_exception(PyExc_NotImplementedError);
}

// The file name alone identifies a checkpoint in the cache: two stores with the same filename and
// folder share one file, even when their locations differ. A caller's model_dir replaces the
// default folder and gets no "checkpoints" appended.
object download(object self, object model_dir, object progress) {
    if (model_dir.is_none())
        model_dir = env().os_path.attr("join"_s)(call_method(env().mod, "_get_torch_home"_s), "checkpoints");
    env().os.attr("makedirs"_s)(model_dir, nb::arg("exist_ok") = true);
    object cached_file = env().os_path.attr("join"_s)(model_dir, attr<"filename">(self));
    // exists follows links, so a link whose target is gone counts as absent and leads to a fetch.
    if (!truth(env().os_path.attr("exists"_s)(cached_file)))
        self.attr("download_file"_s)(cached_file, nb::arg("progress") = progress);
    return cached_file;
}

void download_file(object self, object save_path, object progress) {
    // The registry is read at call time, so a source module may register after the store was made,
    // but must have been imported before the first fetch: otherwise the lookup raises KeyError.
    // The key is the FileLocation member itself, not its text value.
    object downloader = attr<"DOWNLOADERS">(self)[attr<"file_location">(self)];
    downloader(attr<"location_path">(self), save_path, progress);
}

// -------------------------------------------------------------- loading ----

// The tensor library's refusal of pickled code names `weights_only=False`,
// which load() has no way to pass on: say what does.
void explain_weights_only(nb::python_error &e, handle kwargs) {
    if (!e.matches(attr(import("pickle"), "UnpicklingError"_s).ptr())) return;
    // The note is added only if the error text speaks of weights_only and the caller did not set
    // it: someone who passed the argument already knows how.
    if (!contains(nb::str(e.value()), nb::str("weights_only")) || contains(kwargs, nb::str("weights_only"))) return;
    e.value().attr("add_note"_s)(
        "Weightstore.load() passes no weights_only: for a checkpoint from a source you trust, make the store "
        "with load_function=functools.partial(torch.load, weights_only=False), or allow its classes with "
        "torch.serialization.add_safe_globals([...]).");
}

object default_load_function(nb::tuple args, nb::dict kwargs) {
    object load = attr(import("torch"), "load"_s);
    try {
        return call(load, args, kwargs);
    } catch (nb::python_error &e) {
        // The note is attached to the exception object in flight, so the bare throw below passes
        // on the same error, type and traceback included.
        explain_weights_only(e, kwargs);
        throw;
    }
}

// The path that load_function reads inside an extraction: the member itself,
// or the single top-level entry of the whole archive.
object load_target(handle extracted, handle rel_path) {
    if (!equal(rel_path, nb::str("all"))) return nb::borrow(extracted);
    // iterdir gives an iterator, which has no length, hence the list. An empty extraction is
    // refused just as one with two entries is, since neither names a single file to read.
    object entries = builtin("list")(call_method(extracted, "iterdir"_s));
    if (length(entries) != 1)
        raise(PyExc_RuntimeError, "Please provide archive_rel_path, can't determine which file load");
    object first = entries[0];
    // This is the "/" operator of pathlib. Joining an absolute path on the right yields that path
    // alone, so an absolute entry from iterdir comes through unchanged.
    PyObject *joined = PyNumber_TrueDivide(extracted.ptr(), first.ptr());
    if (!joined) raise_current();
    return nb::steal(joined);
}

// Control runs from download through the optional extraction and load_function to
// postprocess_state_dict. Each of these is looked up on self, so a subclass or an instance
// attribute can replace one stage and keep the others.
object load(object self, object map_location, bool return_path, object model_dir, object progress,
            nb::dict postprocess) {
    object cached = self.attr("download"_s)(nb::arg("model_dir") = model_dir, nb::arg("progress") = progress);
    // Leaves before anything is read: the file is fetched if need be, but the postprocess options
    // have no effect and an archive stays packed.
    if (return_path) return cached;
    object loaded = nb::dict();
    object load_function = attr<"load_function">(self);
    object GeneralArchiveMember = attr(env().mod, "GeneralArchiveMember"_s);
    if (truth(GeneralArchiveMember.attr("is_archive"_s)(cached))) {
        object rel_path = attr<"archive_rel_path">(self);
        object archive = GeneralArchiveMember(cached, nb::arg("rel_path") = rel_path);
        // load_function has to run inside the context, because the extracted path belongs to a
        // temporary extraction that ends with it. The result is assigned to the outer variable so
        // that it outlives the block.
        with(call_method(archive, "temporary_extract"_s), [&](handle extracted) {
            loaded = load_function(load_target(extracted, rel_path), nb::arg("map_location") = map_location);
        });
    } else {
        loaded = load_function(cached, nb::arg("map_location") = map_location);
    }
    // The one-element tuple passes the loaded object as a single argument, even if it is itself a
    // tuple.
    return call(attr<"postprocess_state_dict">(self), nb::make_tuple(loaded), postprocess);
}

// ------------------------------------------------------- key rewriting ----

// {rename(name): value for name, value in state_dict.items()}
template <typename F>
object rewrite_names(handle state_dict, F &&rename) {
    // The input stays unchanged, and the result is a plain dict holding the same value objects, so
    // a dict subclass and its extra attributes are not carried over. If two names are rewritten to
    // the same text, the later entry wins.
    object result = nb::steal(PyDict_New());
    if (!result) raise_current();
    for (handle item : call_method(state_dict, "items"_s)) {
        auto [name, value] = unpack<2>(item);
        set_item(result, rename(name), value);
    }
    return result;
}

object to_remove_prefix(object state_dict, object prefix) {
    // k.split(prefix, 1)[1] if k.startswith(prefix) else k
    return rewrite_names(state_dict, [&](handle name) -> object {
        if (!truth(name.attr("startswith"_s)(prefix))) return nb::borrow(name);
        // The limit of 1 cuts only the leading occurrence: with prefix "m.", "m.a.m.b" becomes
        // "a.m.b". An empty prefix raises ValueError in split; postprocess_state_dict cannot cause
        // that, since it appends a dot.
        return name.attr("split"_s)(prefix, 1)[1];
    });
}

object to_add_prefix(object state_dict, object prefix) {
    // prefix + k
    return rewrite_names(state_dict, [&](handle name) -> object {
        // Names that already carry the prefix get it a second time.
        PyObject *r = PyNumber_Add(prefix.ptr(), name.ptr());
        if (!r) raise_current();
        return nb::steal(r);
    });
}

object to_replace_prefix(object state_dict, object replaces, bool force_startswith) {
    return rewrite_names(state_dict, [&](handle name) -> object {
        object current = nb::borrow(name);
        // The pairs are walked again for every name, so replaces must be a list or another
        // reusable collection; a generator would be used up after the first name.
        for (handle pair : replaces) {
            auto [from, to] = unpack<2>(pair);
            // Tests the name as the earlier pairs left it, so pairs chain: ("a.", "b.") then
            // ("b.", "c.") turns "a.w" into "c.w".
            if (force_startswith && !truth(current.attr("startswith"_s)(from))) continue;
            // Replaces each occurrence, not just the leading one, and force_startswith only
            // decides whether the pair applies: ("a.", "b.") turns "a.a.w" into "b.b.w". Without
            // force_startswith, "data.w" becomes "datb.w".
            current = current.attr("replace"_s)(from, to);
        }
        return current;
    });
}

// The order matters, as each step sees the names the previous one produced. {"state_dict":
// {"module.fc.w": t}} with remove_prefix="module" and add_prefix="net" is unwrapped, becomes
// {"fc.w": t} and then {"net.fc.w": t}. If nothing applies, the very object passed in is returned,
// not a copy.
object postprocess_state_dict(object state_dict, object pop, object replaces, object remove_prefix,
                              object add_prefix) {
    // Weightstore.to_..._prefix: the class's own, whatever class the call came through.
    handle store = env().store;
    object value = state_dict;
    // if pop is not None and isinstance(state_dict, dict) and pop in state_dict:
    //     state_dict = state_dict[pop]
    if (!pop.is_none() && PyDict_Check(state_dict.ptr())) {
        // Looks among the keys; -1 signals an error, such as an unhashable pop. A missing key is
        // no error: the dict is then taken as the state dict itself.
        int found = PySequence_Contains(state_dict.ptr(), pop.ptr());
        if (found < 0) raise_current();
        if (found) value = state_dict[pop];
    }
    if (!replaces.is_none()) value = store.attr("to_replace_prefix"_s)(value, replaces);
    if (!remove_prefix.is_none()) value = store.attr("to_remove_prefix"_s)(value, remove_prefix + nb::str("."));
    if (!add_prefix.is_none()) value = store.attr("to_add_prefix"_s)(value, add_prefix + nb::str("."));
    return value;
}

// class FileLocation(enum.Enum): PATH = "path", ...
object file_location_enum() {
    nb::list members;
    for (auto [name, value] : {std::pair{"PATH", "path"}, {"GOOGLE_DRIVE", "google_drive"},
                               {"YANDEX_DISK", "yandex_disk"}, {"URL", "url"}, {"VAULTDIR", "vaultdir"},
                               {"VAULTLINK", "vaultlink"}, {"RCLONE", "rclone"}})
        members.append(nb::make_tuple(name, value));
    // Enum's functional form otherwise derives the module from the calling Python frame, which
    // native code does not supply. Pickling a member needs the right module and qualname to find
    // the class again.
    object location = import("enum").attr("Enum"_s)("FileLocation", members,
                                                    nb::arg("module") = "quorvel.hub.checkpoint.weightstore",
                                                    nb::arg("qualname") = "FileLocation");
    nb::setattr(location, "__doc__"_s,
                nb::str("The kinds of place a checkpoint comes from, the keys of ``Weightstore.DOWNLOADERS``\n"
                        "and ``UPLOADERS``; RCLONE is a publishing target only, never a checkpoint's location."));
    return location;
}

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "Checkpoints: where one comes from (``FileLocation``), the registries of the source\n"
              "modules, and ``Weightstore``, which downloads a checkpoint once into the cache,\n"
              "reads it and rewrites its state-dict keys.";
    Env &e = env();
    e.mod = nb::borrow(m);
    e.os = import("os");
    e.os_path = attr(e.os, "path"_s);
    object GeneralArchiveMember = attr(import("quorvel.hub.checkpoint.archive"), "GeneralArchiveMember"_s);

    nb::setattr(m, "ENV_TORCH_HOME"_s, nb::str("TORCH_HOME"));
    nb::setattr(m, "ENV_XDG_CACHE_HOME"_s, nb::str("XDG_CACHE_HOME"));
    nb::setattr(m, "DEFAULT_CACHE_DIR"_s, nb::str("~/.cache"));
    object FileLocation = file_location_enum();
    nb::setattr(m, "FileLocation"_s, FileLocation);
    nb::setattr(m, "GeneralArchiveMember"_s, GeneralArchiveMember);
    int i = 0;
    // Must follow the order of the values array in determine_location, not the order in which the
    // enum declares its members.
    for (handle name : {"GOOGLE_DRIVE"_s, "URL"_s, "PATH"_s, "YANDEX_DISK"_s, "VAULTDIR"_s, "VAULTLINK"_s})
        e.locations[i++] = attr(FileLocation, name);

    def("_get_torch_home", "", get_torch_home,
        {.doc = "The checkpoint cache root: $TORCH_HOME, else $XDG_CACHE_HOME/torch (default ~/.cache/torch)."});
    def("_default_load_function", "*args, **kwargs", default_load_function,
        {.doc = "torch.load(*args, **kwargs), with torch's own defaults (weights_only included)."});

    // Both registries are dicts on the class, shared by all stores and by subclasses that do not
    // define their own, so one registration by a source module serves them all.
    e.store =
        Class("Weightstore")
            .doc("A checkpoint file: its name in the cache and the one location it comes from.\n\n"
                 "download() fetches it once into the checkpoint cache; load() reads it (unpacking an\n"
                 "archive first) and rewrites its state-dict keys.")
            .attr("DOWNLOADERS", nb::dict())
            .attr("UPLOADERS", nb::dict())
            .def("__init__",
                 "self, filename, gdrive=None, url=None, path=None, cloudgrab=None, vaultdir=None, "
                 "vaultlink=None, archive_rel_path=None, load_function=_default_load_function",
                 init)
            .def("determine_location",
                 "self, gdrive=None, cloudgrab=None, path=None, url=None, vaultdir=None, vaultlink=None",
                 determine_location,
                 {.doc = "(FileLocation, location value) of the first location given, in the order gdrive, "
                         "url, path, cloudgrab, vaultdir, vaultlink."})
            .def("download", "self, model_dir=None, progress=True", download,
                 {.doc = "Make sure the checkpoint is in the cache folder (fetching it once) and return its path."})
            .def("download_file", "self, save_path, progress=True", download_file,
                 {.doc = "Fetch the checkpoint to save_path with the downloader registered for its location."})
            .def("load", "self, map_location='cpu', return_path=False, model_dir=None, progress=True, **postprocess",
                 load,
                 {.doc = "Download once, then read the checkpoint with load_function (unpacking an archive\n"
                         "first) and rewrite it with postprocess_state_dict(**postprocess); with\n"
                         "return_path, only the cache path is returned."})
            .staticmethod("to_remove_prefix", "state_dict, prefix", to_remove_prefix,
                          {.doc = "A new dict whose names lose one leading prefix."})
            .staticmethod("to_add_prefix", "state_dict, prefix", to_add_prefix,
                          {.doc = "A new dict whose names gain the prefix in front."})
            .staticmethod("to_replace_prefix", "state_dict, replaces, force_startswith=False", to_replace_prefix,
                          {.doc = "A new dict whose names pass through the (from, to) replacements in order;\n"
                                  "with force_startswith a pair applies only to names starting with its from-text."})
            .staticmethod("postprocess_state_dict",
                          "state_dict, pop='state_dict', replaces=None, remove_prefix=None, add_prefix=None",
                          postprocess_state_dict,
                          {.doc = "Unwrap state_dict[pop] when present, then replace, remove and add name\n"
                                  "prefixes (a '.' is appended to remove_prefix and add_prefix)."})
            .build();
}
