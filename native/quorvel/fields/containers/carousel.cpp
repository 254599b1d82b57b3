// CarouselCard: cards shown as the slides of a carousel.
#include <qv/qv.hpp>

#include "listcards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"List", "Optional"});
    auto carousel = Class("CarouselCard", {Card})
                        .field("fields", "List[Card]", new_list())
                        .field("arrows", "bool", True)  // kept for equality; never sent
                        .field("swipeable", "bool", True)
                        .field("draggable", "bool", True)
                        .field("show_dots", "bool", True)
                        .field("infinite", "bool", True)
                        .field("auto_play", "bool", True)
                        .field("name", "Optional[str]", None);
    listcards::define(carousel, "CarouselCard", "Carousel", [](handle self, nb::dict &data) {
        data["name"_s] = self.attr("name"_s);
        data["swipeable"_s] = self.attr("swipeable"_s);
        data["draggable"_s] = self.attr("draggable"_s);
        data["autoPlay"_s] = self.attr("auto_play"_s);
        data["showDots"_s] = self.attr("show_dots"_s);
        data["infinite"_s] = self.attr("infinite"_s);
    });
    carousel.dataclass();
}
