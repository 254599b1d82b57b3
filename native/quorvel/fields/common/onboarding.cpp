// OnboardingCard: a guided tour of the page. Each OnboardingStep points at an
// element and shows a text or a card in a tooltip beside it; the step writes
// its own mapping (the card in it as its card JSON object).
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Dict", "List", "Literal", "Optional"});
    object Mixin = import("dataclasses_json").attr("DataClassJsonMixin");
    m.attr("DataClassJsonMixin") = Mixin;
    m.attr("Json") = import("dataclasses_json.core").attr("Json");

    object OnboardingStep =
        Class("OnboardingStep", {Mixin})
            .field("target", "str")
            .field("content", "Card | str")
            .field("href", "Optional[str]", None)
            .field("show_progress", "bool", True)
            .field("show_skip_button", "bool", True)
            .field("placement",
                   "Literal['top', 'top-start', 'top-end', 'bottom', 'bottom-start', 'bottom-end', 'left', "
                   "'left-start', 'left-end', 'right', 'right-start', 'right-end', 'auto', 'center']",
                   nb::str("auto"))
            .field("title", "Optional[str]", None)
            .field("sxMap",
                   "Dict[Literal['tooltip', 'options', 'buttonNext', 'buttonSkip', 'buttonClose', 'buttonBack'], "
                   "Dict[str, str]]",
                   new_dict())
            .dataclass();
    // Text content (a str subclass too) is sent as it is; anything else is a
    // card and is sent as its card JSON object.
    nb::setattr(OnboardingStep, "to_dict",
                function(
                    "to_dict", "self, encode_json=False",
                    [](handle self, handle) {
                        nb::dict out;
                        out["target"_s] = attr(self, "target"_s);
                        object content = attr(self, "content"_s);
                        out["content"_s] = PyUnicode_Check(content.ptr()) ? content : call_method(content, "generate"_s);
                        out["showProgress"_s] = attr(self, "show_progress"_s);
                        out["showSkipButton"_s] = attr(self, "show_skip_button"_s);
                        out["placement"_s] = attr(self, "placement"_s);
                        out["title"_s] = attr(self, "title"_s);
                        out["styles"_s] = attr(self, "sxMap"_s);
                        nb::dict data;
                        data["href"_s] = attr(self, "href"_s);
                        out["data"_s] = data;
                        return out;
                    },
                    {.qualname = "OnboardingStep.to_dict", .returns = "Dict[str, Json]"}));

    Class("OnboardingCard", {Card})
        .field("name", "str")
        .field("steps", "List[OnboardingStep]")
        .field("continuous", "bool", True)
        .field("run_now", "bool", True)
        .def("generate", "self",
             [](handle self) {
                 nb::dict out;
                 out["card"_s] = "OnboardingCard"_s;
                 nb::dict data;
                 data["name"_s] = attr(self, "name"_s);
                 nb::list steps;
                 for (handle step : attr(self, "steps"_s)) steps.append(call_method(step, "to_dict"_s));
                 data["steps"_s] = steps;
                 data["continuous"_s] = attr(self, "continuous"_s);
                 data["runNow"_s] = attr(self, "run_now"_s);
                 out["data"_s] = data;
                 return out;
             })
        .dataclass();
}
