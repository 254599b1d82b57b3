# quickstart.py: a page with a form, an AJAX button and a live toast.
# Run it with `python quickstart.py`, then open http://127.0.0.1:8008/
from html import escape

from fastapi import HTTPException

from quorvel.async_page import AsyncPage
from quorvel.fields.buttons.fetchtrigger import FetchtriggerCard
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.common.markupframe import MarkupframeCard
from quorvel.fields.common.pulsefeed import PulsefeedCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web


class HelloPage(AsyncPage):
    on_count_ajax = "/on_count"

    def __init__(self):
        super().__init__()
        self.greetings = SequenceCard(name="greetings")
        self.events = PulsefeedCard(name="events", use_socketio_support=True)
        self.fields = BoxCard(
            SequenceCard([
                MarkupframeCard("title", "<h1>Say hello</h1>"),
                TupleCard("who", [str]),                 # a text input
                FetchtriggerCard("count", "Count letters", pathname=self.on_count_ajax, deps_names=["who"]),
                SendtriggerCard("send", title="Greet"),  # submits the form
                self.greetings,
                self.events,
            ]),
            sx={"padding": "16px"},
        )
        self.register_ajax(self.on_count_ajax, self.on_count)

    async def on_count(self, who: str = "", **_):
        return f"{len(who.strip())} letters"     # shown beside the button

    async def on_submit(self, values):
        (who,) = values.get("who") or ("",)       # TupleCard parses into a tuple
        if not who.strip():
            raise HTTPException(400, "Type a name to greet")   # shown beside the button
        self.greetings.append(MarkupframeCard("", f"<p>Hello, {escape(who.strip())}!</p>"))
        toast = self.events.create_toast_event(f"{who.strip()} was greeted")
        await self.io.emit("quortoast_events", toast)   # live, to every browser
        return "/"                                # redirect back to the page


web = Web({"/": HelloPage()}, name="hello", use_socketio_support=True)

if __name__ == "__main__":
    web.run(host="127.0.0.1", port=8008, debug=False)
