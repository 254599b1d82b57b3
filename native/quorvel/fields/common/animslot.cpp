// AnimslotCard: a Lottie animation on the page; "setPlayingSegment" picks the
// played segment and its repetition live. plottie is the shorthand.
#include <qv/qv.hpp>

#include "embeds.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``AnimslotCard``: a Lottie animation on the page, and the shorthand ``plottie``.";
    object Card = cards::import_card({"Dict", "Optional"});

    auto card = Class("AnimslotCard", {Card})
                    .doc("A Lottie animation from the address ``src``, played from ``start_time`` to\n"
                         "``end_time`` (frames; None: to the end), started at once (``autoplay``) and repeated\n"
                         "(``loop``); ``sx`` styles it. The \"setPlayingSegment\" event plays another segment.")
                    .field("name", "str")
                    .field("src", "str")
                    .field("sx", "Dict[str, str]", new_dict())
                    .field("autoplay", "bool", True)
                    .field("loop", "bool", True)
                    .field("start_time", "int", nb::int_(0))
                    .field("end_time", "Optional[int]", None);
    embeds::transport_flags(card);
    embeds::generate_data(card, "AnimslotCard",
                          embeds::with_flags({"name", "src", "sx", "autoplay", "loop", "start_time", "end_time"}));
    // The segment is the event's own: the card's fields are neither read nor
    // changed. The annotations convert (numbers to whole numbers, loop to its
    // truth value) and refuse what is no number.
    card.def("create_set_playing_segment_event",
             "self, start_time: int = 0, end_time: Optional[int] = None, loop: bool = True",
             [](handle self, handle start_time, handle end_time, bool loop) {
                 nb::dict payload;
                 payload["startTime"_s] = start_time;
                 payload["endTime"_s] = end_time;
                 payload["loop"_s] = nb::bool_(loop);
                 return embeds::create_event(self, "setPlayingSegment"_s, payload);
             },
             {.doc = "The \"setPlayingSegment\" event: {\"event\": \"setPlayingSegment\", \"data\":\n"
                     "{\"startTime\", \"endTime\", \"loop\"}}; the card's own fields stay as they are.\n\n"
                     "Raises TypeError for a time that is no whole number."});
    embeds::events(card, {"setPlayingSegment"});
    object AnimslotCard = card.dataclass();

    // No name; a None style becomes a fresh empty mapping.
    def("plottie", "src, sx = None", [AnimslotCard](handle src, handle sx) {
        object style = sx.is_none() ? object(nb::dict()) : nb::borrow(sx);
        return AnimslotCard(None, nb::arg("src") = src, nb::arg("sx") = style);
    }, {.doc = "An ``AnimslotCard`` without a name playing the animation at ``src``."});
}
