// The payment window: mounts the card provider's embedded checkout with the
// key and client secret of its own address. The provider's script and the
// checkout origin come from the program (window.__plovinPayment); a script
// the program injects into the checkout frame submits it.
const ev = window.plovinEvent;
ev.blockBrowserKeys("s-payment");

const query = new URLSearchParams(window.location.search);
const pk = query.get("pk") || "";
const cs = query.get("cs") || "";
const settings = window.__plovinPayment || {};

function loadProvider(url) {
  return new Promise(function (resolve, reject) {
    const script = document.createElement("script");
    script.src = url;
    script.onload = resolve;
    script.onerror = function () {
      reject(new Error("provider script did not load"));
    };
    document.head.appendChild(script);
  });
}

async function mountCheckout() {
  await loadProvider(settings.scriptUrl);
  const provider = window.Stripe(pk);
  const checkout = await provider.initEmbeddedCheckout({ clientSecret: cs });
  checkout.mount("#checkout");
}

if (pk && cs && settings.scriptUrl) {
  mountCheckout().catch(function (e) {
    console.error(String(e));
  });
}
