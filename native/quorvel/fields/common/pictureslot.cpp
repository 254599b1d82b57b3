// PictureslotCard: one image on the page, replaced live by an "update" event;
// pil2src turns an image held in memory into a JPEG data address for it, and
// pimage is the shorthand.
#include <qv/qv.hpp>

#include "embeds.hpp"

using namespace qv;

// Defines a card for a single image together with two helpers around it. An in-memory image goes
// through pil2src to become a string, which can then serve as src when the card is made or as the
// argument of create_update_event for a card already on the page.
QV_MODULE(m) {
    m.doc() = "``PictureslotCard``: one image on the page, and the shorthand ``pimage``.";
    object Card = cards::import_card({"Optional"});
    // Both modules are captured by pil2src further down, so rebinding the io or base64 attribute
    // of this module does not affect it.
    object io = import("io"), base64 = import("base64");
    nb::setattr(m, "io"_s, io);
    nb::setattr(m, "base64"_s, base64);

    auto card = Class("PictureslotCard", {Card})
                    .doc("One image on the page, from the address ``src`` (a data address from ``pil2src``\n"
                         "too), styled by ``sx``; the \"update\" event shows another image.")
                    .field("name", "str")
                    .field("src", "Optional[str]", None)
                    .field("sx", "dict", new_dict());
    embeds::transport_flags(card);
    embeds::generate_data(card, "PictureslotCard", embeds::with_flags({"name", "src", "sx"}));
    card.def("create_update_event", "self, src", [](handle self, handle src) {
        return embeds::create_event(self, "update"_s, embeds::one("src"_s, src));
    }, {.doc = "The \"update\" event that shows the image at ``src``: {\"event\": \"update\", \"data\":\n"
               "{\"src\": src}}. The card's own ``src`` stays as it is."});
    embeds::events(card, {"update"});
    // The prefix keeps its space after the comma.
    card.classmethod("pil2src", "cls, im", [io, base64](handle, handle im) {
        object buffered = call_method(io, "BytesIO"_s);
        im.attr("save"_s)(buffered, nb::arg("format") = "JPEG");
        // Saving leaves the position at the end of the buffer; without this rewind the read below
        // would return no bytes.
        buffered.attr("seek"_s)(0);
        // b64encode returns bytes, hence the decode to text. A JPEG begins with the bytes FF D8
        // FF, so the encoded part begins with "/9j/".
        object encoded = base64.attr("b64encode"_s)(call_method(buffered, "read"_s)).attr("decode"_s)("utf-8");
        return nb::str("data:image/jpeg;charset=utf-8;base64, ") + encoded;
    }, {.doc = "A JPEG data address of the Pillow image ``im``, for ``src``.\n\n"
               "Raises what Pillow raises for an image it cannot write as JPEG (OSError for RGBA)."});
    // The finished class is kept because pimage captures and calls it.
    object PictureslotCard = card.dataclass();

    def("pimage", "src, sx = None, name = ''", [PictureslotCard](handle src, handle sx, handle name) {
        return PictureslotCard(name, nb::arg("src") = src, nb::arg("sx") = sx);
    }, {.doc = "A ``PictureslotCard`` of the image at ``src``."});
}
