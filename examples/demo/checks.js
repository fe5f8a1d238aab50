// Each check shows in the page (and so in its DOM) whether a kind of file arrived in a form the
// browser accepts: module scripts, WebAssembly, JSON, stylesheets, fonts and SVG images all
// depend on the content type or the bytes the server sends.
const report = (id, ok, detail) => {
  const item = document.getElementById(id);
  item.dataset.state = ok ? "ok" : "failed";
  item.textContent = `${id}: ${ok ? "ok" : "failed"} (${detail})`;
};

const attempt = async (id, check) => {
  try {
    const [ok, detail] = await check();
    report(id, ok, detail);
  } catch (error) {
    report(id, false, String(error));
  }
};

await Promise.all([
  attempt("module", async () => [true, "this module ran"]),
  attempt("wasm", async () => {
    // instantiateStreaming refuses anything not sent as exactly application/wasm.
    const { instance } = await WebAssembly.instantiateStreaming(fetch("add.wasm"));
    const sum = instance.exports.add(2, 3);
    return [sum === 5, `add(2, 3) = ${sum}`];
  }),
  attempt("json", async () => {
    const response = await fetch("data.json");
    const data = await response.json();
    return [data.greeting === "Hello from data.json", response.headers.get("content-type")];
  }),
  attempt("stylesheet", async () => {
    const background = getComputedStyle(document.querySelector("header")).backgroundColor;
    return [background === "rgb(11, 114, 133)", background];
  }),
  attempt("font", async () => {
    const face = new FontFace("Portico Demo", "url(demo-font.ttf)");
    document.fonts.add(await face.load());
    await document.fonts.ready;
    return [face.status === "loaded" && document.fonts.check('16px "Portico Demo"'), face.status];
  }),
  attempt("svg", async () => {
    const image = document.getElementById("badge");
    if (!image.complete) {
      await new Promise((resolve, reject) => {
        image.addEventListener("load", resolve);
        image.addEventListener("error", () => reject(new Error("the image did not load")));
      });
    }
    return [image.naturalWidth === 120, `${image.naturalWidth}x${image.naturalHeight}`];
  }),
]);

document.body.dataset.checks = "done";
