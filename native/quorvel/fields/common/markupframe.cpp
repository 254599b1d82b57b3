// MarkupframeCard: a fragment of HTML shown inside a styled card, with its
// live events (new markup, the frontend's AI generation), and the shorthands
// phtml, ptext and plink. The markup is sent as given: the browser treats it
// as untrusted and sanitises it before showing it.
#include <qv/qv.hpp>

#include "embeds.hpp"

using namespace qv;

namespace {

// from quorvel.fields.containers.box import BoxCard (on call, not on import)
object box_card() { return attr(import("quorvel.fields.containers.box"), "BoxCard"_s); }

}  // namespace

QV_MODULE(m) {
    m.doc() = "``MarkupframeCard``: a fragment of HTML on the page, and the shorthands ``phtml``,\n"
              "``ptext`` and ``plink``.";
    // Card is the base class here and also the annotation in plink's signature; "Optional" is
    // requested for the signature text of create_generate_using_ai_event.
    object Card = cards::import_card({"Optional"});

    // The field order matters: phtml and ptext pass name and html by position, in this order. The
    // flags that follow need defaults, because phtml supplies just these two values.
    auto card = Class("MarkupframeCard", {Card})
                    .doc("A fragment of HTML, ``html``, shown inside a card of the page; the browser keeps only\n"
                         "safe markup. The \"update\" event replaces it.")
                    .field("name", "str")
                    .field("html", "str");
    embeds::transport_flags(card);
    // A new field has to be named in this list as well as declared above to become part of the
    // generated data.
    embeds::generate_data(card, "MarkupframeCard", embeds::with_flags({"name", "html"}));
    card.def("create_update_event", "self, value", [](handle self, handle value) {
        return embeds::create_event(self, "update"_s, embeds::one("value"_s, value));
    }, {.doc = "The \"update\" event that shows new markup: {\"event\": \"update\", \"data\": {\"value\":\n"
               "value}}. The card's own ``html`` stays as it is."});
    card.def("create_initialize_ai_event", "self, ephemeral_key: str", [](handle self, handle key) {
        return embeds::create_event(self, "initializeAI"_s, embeds::one("token"_s, key));
    }, {.doc = "The \"initializeAI\" event handing the browser a short-lived key: {\"event\":\n"
               "\"initializeAI\", \"data\": {\"token\": ephemeral_key}}. The bundled frontend has no AI\n"
               "generation and marks the card unavailable."});
    card.def("create_generate_using_ai_event", "self, prompt: str, ephemeral_key: Optional[str] = None",
             [](handle self, handle prompt, handle key) {
                 nb::dict payload;
                 // The key is optional, so without one the "token" entry is still present and
                 // holds None.
                 payload["token"_s] = key;
                 payload["prompt"_s] = prompt;
                 return embeds::create_event(self, "generateUsingAI"_s, payload);
             },
             {.doc = "The \"generateUsingAI\" event: {\"event\": \"generateUsingAI\", \"data\": {\"token\":\n"
                     "ephemeral_key, \"prompt\": prompt}}. The bundled frontend has no AI generation and\n"
                     "marks the card unavailable."});
    // These strings match the event names passed to create_event above; rename one only together
    // with its counterpart.
    embeds::events(card, {"update", "generateUsingAI", "initializeAI"});
    // The class is built after its last method is defined, and the shorthands below capture the
    // finished class to construct cards.
    object MarkupframeCard = card.dataclass();

    // The arguments swap places: callers give content first, while the card takes name first.
    def("phtml", "content, name = ''", [MarkupframeCard](handle content, handle name) {
        return MarkupframeCard(name, content);
    }, {.doc = "A ``MarkupframeCard`` showing the HTML ``content``."});

    // A name keyword binds to ptext's own parameter, so it never lands in kwargs. An html keyword
    // does, and clashes with the content already passed by position, which raises TypeError.
    def("ptext", "content, sx = None, name = '', **kwargs", [MarkupframeCard](handle content, handle sx, handle name,
                                                                               nb::dict kwargs) {
        object BoxCard = box_card();
        nb::tuple args = nb::make_tuple(name, content);
        // PyObject_Call returns a new reference, or null with a Python error set, which
        // raise_current passes on. The steal below takes over that reference.
        PyObject *inner = PyObject_Call(MarkupframeCard.ptr(), args.ptr(), kwargs.ptr());
        if (!inner) raise_current();
        // None stays None; any other name is formatted, then "_box" follows
        object box_name = name.is_none() ? object(nb::none()) : object(nb::str("{}_box").format(name));
        // The name "intro" gives the box "intro_box", and the default empty name gives "_box", so
        // unnamed texts share one box name.
        return BoxCard(nb::steal(inner), nb::arg("sx") = sx, nb::arg("name") = box_name);
    }, {.doc = "A ``BoxCard`` styled by ``sx`` (named ``name + \"_box\"``) around a ``MarkupframeCard`` of\n"
               "the HTML ``content``; ``kwargs`` go to the ``MarkupframeCard``."});

    // No name is passed on, so the box gets whatever BoxCard itself defaults to.
    def("plink", "fields: Card, url: str, sx = None", [](handle fields, handle url, handle sx) {
        object BoxCard = box_card();
        return BoxCard(fields, nb::arg("url") = url, nb::arg("sx") = sx);
    }, {.doc = "A ``BoxCard`` around the card ``fields`` that links to ``url``."});
}
