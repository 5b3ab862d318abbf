// The thread page's own script. It runs as a user script in the web view's
// isolated world (page script markup is off in pages that hold mail), reports
// the user's gestures to the program through the "msg" handler and offers the
// page functions the program calls. Identifiers in both directions are page
// forms: a zguid with every "-" turned into "_".
(function () {
  "use strict";

  function post(message) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.msg) handlers.msg.postMessage(message);
  }

  // Lines for the program's log: "log" takes {log: text} or {err: text}.
  function vko_log(log) {
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.log)
      window.webkit.messageHandlers.log.postMessage({log:log});
  }

  function vko_err(log) {
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.log)
      window.webkit.messageHandlers.log.postMessage({err:log});
  }

  window.addEventListener("error", function (event) {
    vko_err(String(event.message) + " " + String(event.lineno));
  });

  function one(key, value) {
    var message = {};
    message[key] = value;
    post(message);
  }

  // Function calls carry their parameter as Base64 of UTF-8 JSON. The
  // engine's own Base64 decoder, where it has one, spares a byte loop over a
  // chunk of injected messages.
  var utf8 = new TextDecoder("utf-8");
  function octetsOf(base64) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(base64);
    var bytes = atob(base64);
    var octets = new Uint8Array(bytes.length);
    for (var i = 0; i < bytes.length; i++) octets[i] = bytes.charCodeAt(i);
    return octets;
  }

  function decode(parameter) {
    if (typeof parameter !== "string") return parameter;
    return JSON.parse(utf8.decode(octetsOf(parameter)));
  }

  // Mail bodies sit in boxes of this class. Nothing inside one is a control
  // of the page: the script finds its own elements outside them only, and a
  // click in a mail does nothing but follow the mail's links.
  var MAIL_BOX = ".message-body";

  function inMail(node) {
    return !!(node && node.closest && node.closest(MAIL_BOX));
  }

  function own(node) {
    return node && !inMail(node) ? node : null;
  }

  function message(id) {
    var node = own(document.getElementById(id));
    return node && node.classList.contains("message") ? node : null;
  }

  function messageOf(node) {
    return node && node.closest ? own(node.closest("article.message")) : null;
  }

  // The first element of the block matching the selector that is the
  // page's own.
  function part(block, selector) {
    var found = block.querySelectorAll(selector);
    for (var i = 0; i < found.length; i++) if (!inMail(found[i])) return found[i];
    return null;
  }

  function select(block) {
    var blocks = document.querySelectorAll("article.message");
    for (var i = 0; i < blocks.length; i++) blocks[i].setAttribute("data-selected", "false");
    if (!block) return;
    block.setAttribute("data-selected", "true");
    block.scrollIntoView({block: "nearest"});
  }

  window.vko_select_message = function (id) {
    select(message(id));
  };

  window.vko_show_quote = function (id) {
    var block = message(id);
    if (!block) return;
    var content = part(block, ".message-content");
    if (content) content.classList.toggle("quote-hidden");
  };

  window.vko_toggle_header = function (id, canToggle) {
    var block = message(id);
    if (!block) return;
    if (canToggle && block.getAttribute("data-visible") !== "true") {
      block.setAttribute("data-visible", "true");
      return;
    }
    var open = block.getAttribute("data-header-open") === "true";
    block.setAttribute("data-header-open", open ? "false" : "true");
  };

  window.vko_hide_thread_expander = function () {
    var expander = own(document.getElementById("expand-thread"));
    if (expander) expander.setAttribute("data-show", "0");
  };

  // A chunk of hidden messages arrives as collapsed blocks. It is parsed in a
  // template, whose content is inert: no image of it starts loading there.
  // Its images are then made lazy, so a collapsed block fetches and decodes
  // nothing until the user opens it, and the blocks go in with one insertion.
  window.vko_inject_expand_thread = function (parameter) {
    var value = decode(parameter) || {};
    var place = own(document.getElementById("expanded-messages"));
    if (!place || typeof value.html !== "string") return false;
    var chunk = document.createElement("template");
    chunk.innerHTML = value.html;
    var images = chunk.content.querySelectorAll("img");
    for (var i = 0; i < images.length; i++) {
      images[i].loading = "lazy";
      images[i].decoding = "async";
    }
    var blocks = Array.prototype.filter.call(
        chunk.content.querySelectorAll("article.message"), function (b) { return !inMail(b); });
    place.appendChild(chunk.content);
    window.vko_hide_thread_expander();
    // The new blocks ask for their sender's picture, as those of the page did.
    for (var k = 0; k < blocks.length; k++) one("vko_load_icon", blocks[k].id);
    return true;
  };

  window.vko_set_icon = function (parameter) {
    var value = decode(parameter) || {};
    var block = message(value.message_zguid);
    var icon = block && part(block, ".sender-icon");
    if (icon && typeof value.icon_path === "string") icon.src = value.icon_path;
  };

  window.vko_updated_thread = function (parameter) {
    var value = decode(parameter) || {};
    Object.keys(value).forEach(function (id) {
      var block = message(id);
      if (!block) return;
      var star = part(block, "img.star");
      if (!star) return;
      var starred = value[id] && value[id].starred === 1;
      star.src = starred ? "../Assets/icons8-star-selected.svg" : "../Assets/icons8-star.svg";
      star.style.opacity = starred ? "1" : "0.2";
    });
  };

  window.vko_updated_label_thread = function (parameter) {
    var value = decode(parameter) || {};
    var labels = own(document.getElementById("thread-labels"));
    if (labels && typeof value.labels === "string") labels.innerHTML = value.labels;
  };

  // The file of an attachment arrived beside the page: show it where the
  // spinner stood, inline and in its entry.
  window.vko_set_attachment = function (parameter) {
    var value = decode(parameter) || {};
    if (typeof value.attach_guid !== "string" || typeof value.name !== "string") return;
    var address = value.attach_guid.replace(/_/g, "-") + "/" + encodeURIComponent(value.name);
    var inline = document.getElementById("ATTACH_" + value.attach_guid);
    if (inline) inline.src = address;
    var entry = own(document.getElementById("ATTACHMENT_" + value.attach_guid));
    var thumb = entry && part(entry, ".attachment-thumb");
    if (thumb) thumb.src = address;
  };

  // True when the page was already at its end: the program then moves on
  // to the next thread. Otherwise the page goes down by most of a screen.
  window.vko_spacebar = function () {
    var root = document.scrollingElement || document.documentElement;
    if (window.scrollY + window.innerHeight >= root.scrollHeight - 1) return true;
    window.scrollBy(0, window.innerHeight * 0.9);
    return false;
  };

  window.vko_message_content = function (id) {
    var block = message(id);
    var content = block && part(block, ".message-content");
    return content ? content.innerText : "";
  };

  // A link is never followed by the view itself: the program opens it (the
  // browser, a composer, an attachment), so no navigation, and no connection
  // to the link's host, starts here. A link to a place in the same mail only
  // scrolls there.
  function followLink(event, link) {
    event.preventDefault();
    var href = link.getAttribute("href") || "";
    if (href.charAt(0) === "#") {
      var name;
      try {
        name = decodeURIComponent(href.slice(1));
      } catch (e) {
        return;
      }
      var goal = document.getElementById(name) || document.getElementsByName(name)[0];
      if (goal && inMail(goal) && inMail(link)) goal.scrollIntoView();
      return;
    }
    if (href) one("vko_open_link", link.href);
  }

  function linkOf(node) {
    return node.closest("a[href], area[href]");
  }

  document.addEventListener("click", function (event) {
    var target = event.target;
    if (!target.closest) return;
    if (inMail(target)) {
      var mailLink = linkOf(target);
      if (mailLink) followLink(event, mailLink);
      return;
    }
    var block = messageOf(target);
    var action = target.closest("[data-action]");
    if (action) {
      one(action.getAttribute("data-action"), block ? block.id : "1");
      event.preventDefault();
      return;
    }
    var link = linkOf(target);
    if (link) {
      followLink(event, link);
      return;
    }
    var chip = target.closest(".label-chip");
    if (chip) {
      one("vko_label_select", chip.getAttribute("data-folder") || "");
      return;
    }
    var address = target.closest(".address");
    if (address && address.getAttribute("data-address")) {
      one("vko_address_menu", address.getAttribute("data-address"));
      return;
    }
    if (target.closest("#expand-thread")) {
      one("vko_expand_thread", 1);
      return;
    }
    if (!block) return;
    if (target.closest(".message-summary") && block.getAttribute("data-can-toggle") === "1")
      block.setAttribute("data-visible", "true");
    select(block);
    one("vko_select_message", block.id);
  });

  // The middle button opens a link as the left one does.
  document.addEventListener("auxclick", function (event) {
    var target = event.target;
    if (event.button !== 1 || !target.closest) return;
    var link = linkOf(target);
    if (link) followLink(event, link);
  });

  var blocks = document.querySelectorAll("article.message");
  for (var i = 0; i < blocks.length; i++) one("vko_load_icon", blocks[i].id);
  vko_log("page ready, " + blocks.length + " messages");
  post({mac_doc_ready: 1});
})();
