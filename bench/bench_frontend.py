"""The browser frontend in headless Chromium, in one run:

1. render time of a page of 1,000 cards against a page of 10 cards of the
   same mix (boxes, sequences, tooltips, pinned panes, tables, badges): the
   content is fetched once, then drawn into the page and laid out, medians
   of interleaved rounds; linear means a ratio near 100 (per-card time
   equal);
2. the JavaScript loaded before the first render: the bytes of every script
   fetched up to the end of the first render (vendored libraries load only
   when a card needs them), and the same once a page's live cards have
   connected Socket.IO;
3. a burst of 2,000 updates pushed over Socket.IO to a progress bar on a
   page of 1,000 cards: the time from the request to the last update drawn,
   and the browser's own style recalculation time, with the stylesheet as
   served against the same with a rule on the root element that holds a
   document-wide :has() (html:has(.quor-bottombar), the bottom bar's rule
   before the bar measured its own room), which the browser checks again
   on changes anywhere in the page; medians of interleaved rounds, each on
   a freshly loaded page.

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
BURST, BURST_ROUNDS = 2000, 9
HAS_RULE = "html:has(.quor-bottombar) { scroll-padding-bottom: 4.5rem; }"

APP = r'''
import sys

from quorvel.async_page import AsyncPage
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.donebadge import Donebadge
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard
from quorvel.fields.containers.tooltip import TooltipCard
from quorvel.fields.common.progress import ProgressCard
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


class Burst(Cards):
    """A progress bar among 1,000 cards, and a handler that pushes it updates."""

    def __init__(self):
        super().__init__(100)
        self.meter = ProgressCard("meter", max_progress=1_000_000, use_socketio_support=True)
        self.fields.append(self.meter)
        self.register_ajax("/burst", self.burst)

    async def burst(self, n="0", **_):
        for i in range(int(n)):
            await self.io.emit("quorupdate_meter", self.meter.create_update_event(i + 1))
        return n


class Quiet(Web):
    def get_socketio(self, app, **kwargs):
        return super().get_socketio(app, engineio_logger=False)


Quiet({"/small": Cards(1), "/large": Cards(100), "/live": Cards(1, live=True), "/burst": Burst()},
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

# Adds `rule` (if any) to the served stylesheet and lets the page settle.
SETTLE_JS = """async (rule) => {
  if (rule) [...document.styleSheets].find((sheet) => sheet.href && sheet.href.endsWith('app.css')).insertRule(rule);
  for (let i = 0; i < 3; i++) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}"""

# Asks for `n` updates and times them until the last one is drawn.
BURST_JS = """async (n) => {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const meter = document.querySelector('[data-name=meter]');
  let seen = 0;
  const drawn = new Promise((resolve) => new MutationObserver((changes, observer) => {
    seen += changes.length;
    if (seen >= n) { observer.disconnect(); resolve(); }
  }).observe(meter, { attributeFilter: ['data-progress'] }));
  const prefix = document.querySelector('meta[name=quorvel-prefix]').content;
  const fields = new FormData();
  fields.set('n', String(n));
  const start = performance.now();
  await fetch(prefix + 'api/ajax_content/' + prefix.slice(1) + '/burst', { method: 'POST', body: fields });
  await drawn;
  await frame();
  return performance.now() - start;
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
        live.close()

        bursts = burst_rounds(browser, base)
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
    print(f"a burst of {BURST} pushed updates on a page of 1,000 cards, median of {BURST_ROUNDS} interleaved rounds:")
    medians = {}
    for label, rule in (("as served", None), (f"with {HAS_RULE.split(' {')[0]}", HAS_RULE)):
        total, recalc = (statistics.median(values) for values in zip(*bursts[rule]))
        medians[rule] = total, recalc
        print(f"  {label:36s} {total:8.1f} ms, style recalculation {1000 * recalc:7.1f} ms")
    (served, served_recalc), (has, has_recalc) = medians[None], medians[HAS_RULE]
    print(f"  with the :has() rule against as served: {has / served:.2f}x the time, {has_recalc / served_recalc:.2f}x the recalculation")


def burst_rounds(browser, base):
    """{rule: [(ms to the last update drawn, s of style recalculation)]} for the served stylesheet (None) and with HAS_RULE."""
    results = {None: [], HAS_RULE: []}
    for round_ in range(BURST_ROUNDS):
        for rule in ((None, HAS_RULE) if round_ % 2 else (HAS_RULE, None)):
            page = browser.new_page()
            cdp = page.context.new_cdp_session(page)
            cdp.send("Performance.enable")
            page.goto(base + "/burst")
            page.wait_for_selector("#quorvel-root[data-live=ready]")
            recalc = lambda: next(m["value"] for m in cdp.send("Performance.getMetrics")["metrics"]  # noqa: E731
                                  if m["name"] == "RecalcStyleDuration")
            page.evaluate(SETTLE_JS, rule)
            before = recalc()
            total = page.evaluate(BURST_JS, BURST)
            results[rule].append((total, recalc() - before))
            page.close()
    return results


if __name__ == "__main__":
    main()
