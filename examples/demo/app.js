// Loaded as a module: the browser refuses it unless it arrives with a JavaScript content type.
const status = document.getElementById("status");
status.textContent = `The script module ran at ${new Date().toLocaleTimeString()}.`;

document.getElementById("probe").addEventListener("click", async () => {
  const response = await fetch("no-such-file.txt");
  const text = await response.text();
  document.getElementById("answer").textContent =
    `${response.status} ${response.statusText}\n${response.headers.get("content-type")}\n\n${text}`;
});
