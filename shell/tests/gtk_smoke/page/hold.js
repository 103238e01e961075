// "?hold=<ms>" keeps the parser busy that long before anything of the page can paint, so a
// test can look at the window while only the web view's own background shows.
const hold = Number(new URLSearchParams(location.search).get('hold') || 0);
const until = Date.now() + hold;
while (Date.now() < until) {
  // busy on purpose
}
