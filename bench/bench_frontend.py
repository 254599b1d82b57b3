"""The browser frontend in headless Chromium, in one run:

1. render time of a page of 1,000 cards against a page of 10 cards of the
   same mix (boxes, sequences, tooltips, pinned panes, tables, badges): the
   content is fetched once, then drawn into the page and laid out, medians
   of interleaved rounds; linear means a ratio near 100 (per-card time
   equal);
2. the JavaScript loaded before the first render: the bytes of every script
   fetched up to the end of the first render (vendored libraries load only
   when a card needs them), and the same once a page's live cards have
   connected Socket.IO.

    PYTHONPATH=src python bench/bench_frontend.py
"""

import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from playwright.sync_api import sync_playwright  # noqa: E402

from browserkit import chromium, serve  # noqa: E402

ROUNDS = 15

APP = r'''
import sys

from quorvel.async_page import AsyncPage
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.donebadge import Donebadge
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard
from quorvel.fields.containers.tooltip import TooltipCard
from quorvel.rapidsite import Web


def group(i):
    # 10 cards: box, sequence, tooltip, pinned pane, table, 5 badges
    return BoxCard(SequenceCard([
        TooltipCard(Donebadge(f"b{i}a", message=f"item {i}"), "tip"),
        PinnedpaneCard(Donebadge(f"b{i}b", message="pinned"), offset_top=0),
        TableCard(f"t{i}", headers=[["a", "b"]], rows=[["1", "2"], ["3", "4"]]),
        Donebadge(f"b{i}c", message="c"), Donebadge(f"b{i}d", message="d"), Donebadge(f"b{i}e", message="e"),
    ]), sx={"padding": "4px"})


class Cards(AsyncPage):
    def __init__(self, groups, live=False):
        super().__init__()
        self.fields = SequenceCard([group(i) for i in range(groups)])
        if live:
            self.fields.append(TableCard("live", use_socketio_support=True))


Web({"/small": Cards(1), "/large": Cards(100), "/live": Cards(1, live=True)},
         use_socketio_support=True).run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''

DRAW = """async ([rounds]) => {
  const core = await import(document.querySelector('script[type=module]').src.replace('app.js', 'core.js'));
  const ctx = { ...window.quorvel.ctx, live: null };
  const prefix = document.querySelector('meta[name=quorvel-prefix]').content;
  const content = {};
  for (const path of ['/small', '/large']) content[path] = await (await fetch(prefix + 'api/content/' + prefix.slice(1) + path)).json();
  const box = document.createElement('div');
  document.body.append(box);
  const times = { '/small': [], '/large': [] };
  const cards = {};
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 ? ['/large', '/small'] : ['/small', '/large'];
    for (const path of order) {
      box.replaceChildren();
      void box.offsetHeight;
      const start = performance.now();
      box.append(core.render(content[path], ctx));
      void box.offsetHeight;  // layout included
      times[path].push(performance.now() - start);
      cards[path] = box.querySelectorAll('[data-card]').length;
    }
  }
  box.remove();
  return { times, cards };
}"""

SCRIPTS = """(until) => performance.getEntriesByType('resource')
  .filter(e => e.name.endsWith('.js') && (until === null || e.startTime < until))
  .map(e => [new URL(e.name).pathname, e.decodedBodySize])"""


def main():
    with tempfile.TemporaryDirectory() as folder, serve(APP, Path(folder)) as base, sync_playwright() as p:
        browser = chromium(p)
        page = browser.new_page()
        page.goto(base + "/small")
        page.wait_for_selector("#quorvel-root[data-state=ready]")
        end = page.evaluate("performance.getEntriesByName('quorvel:render').at(-1).startTime"
                            " + performance.getEntriesByName('quorvel:render').at(-1).duration")
        first = page.evaluate(SCRIPTS, end)
        result = page.evaluate(DRAW, [ROUNDS])

        live = browser.new_page()
        live.goto(base + "/live")
        live.wait_for_selector("#quorvel-root[data-live=ready]")
        with_live = live.evaluate(SCRIPTS, None)
        browser.close()

    small, large = (statistics.median(result["times"][k]) for k in ("/small", "/large"))
    n_small, n_large = result["cards"]["/small"], result["cards"]["/large"]
    print(f"render + layout, median of {ROUNDS} interleaved rounds:")
    print(f"  {n_small:5d} cards: {small:8.2f} ms  ({1000 * small / n_small:6.1f} us/card)")
    print(f"  {n_large:5d} cards: {large:8.2f} ms  ({1000 * large / n_large:6.1f} us/card)")
    print(f"  ratio {large / small:.1f} for {n_large / n_small:.0f}x the cards")
    total = sum(size for _, size in first)
    print(f"JavaScript before the first render: {total} bytes in {len(first)} files"
          f" ({', '.join(sorted(Path(name).name for name, _ in first))})")
    vendor = [(Path(name).name, size) for name, size in with_live if "/vendor/" in name]
    print(f"loaded later for a live card: {', '.join(f'{name} {size} bytes' for name, size in vendor) or 'nothing'}")


if __name__ == "__main__":
    main()
