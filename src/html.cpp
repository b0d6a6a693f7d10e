#include "html.h"

#include <string>
#include <utility>

#include "kiv_asset_pins.h"
#include "pages/chart_page.h"

namespace {

// Dashboard, up to its icon font's stylesheet link.
constexpr char kIndexTop[] = R"html(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>kiv html</title>
)html";

// The icon font from the font service alone, as the link has always been.
constexpr char kIconNetwork[] =
    R"html(  <link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Material+Symbols+Outlined:opsz,wght,FILL,GRAD@20..48,100..700,0..1,-50..200">
)html";

// The icon font from the font service, with the server's copy as fallback.
// The service's stylesheet differs with the browser that asks and changes
// when the font does, so no pinned hash can check it; instead the page checks
// the outcome: unless the font itself has loaded within kivIconWait ms (or as
// soon as the stylesheet or the font fails), the service's link goes and the
// server's pinned copy takes its place, before index.css so that the sheet's
// own rules for the icon still win. The link loads as "print" first so that a
// service that never answers cannot hold up the rest of the page.
constexpr char kIconFallback[] = R"html(  <script>
    var kivIconWait = 3000;
    var kivIconSource = null;
    function kivIconFallback() {
      if (kivIconSource !== null) return;
      kivIconSource = "server";
      var network = document.getElementById("kivIconNetwork");
      if (network) network.parentNode.removeChild(network);
      var link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = "/assets/material-symbols-outlined.css";
      var sheet = document.querySelector('link[href="index.css"]');
      if (sheet) sheet.parentNode.insertBefore(link, sheet); else document.head.appendChild(link);
    }
    function kivIconLoaded(network) {
      network.media = "all";
      document.fonts.load('50px "Material Symbols Outlined"', "settings").then(function (faces) {
        if (faces.length > 0 && kivIconSource === null) kivIconSource = "network"; else kivIconFallback();
      }, kivIconFallback);
    }
    setTimeout(function () { if (kivIconSource === null) kivIconFallback(); }, kivIconWait);
  </script>
  <link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Material+Symbols+Outlined:opsz,wght,FILL,GRAD@20..48,100..700,0..1,-50..200" id="kivIconNetwork" media="print" onload="kivIconLoaded(this)" onerror="kivIconFallback()">
)html";

// The server's copy of the icon font alone (assets=local).
constexpr char kIconLocal[] =
    R"html(  <link rel="stylesheet" href="/assets/material-symbols-outlined.css">
)html";

// Dashboard, from the shared stylesheet to the opening of the node-name
// array; the list follows.
constexpr char kIndexHead[] = R"html(  <link rel="stylesheet" href="index.css">
  <script>
    var nodes=[)html";

// Dashboard, from the closing of the node-name array to the end.
constexpr char kIndexTail[] = R"html(];
    var NodeSelected = "None";

    function changeImage2Index() {
      var graph = document.getElementById("graph");
      graph.src = "/status.html";
      graph.style.backgroundColor = "black";
      document.getElementById("status").innerText = "now on : index";
    }

    function changeImage2airPressure() {
      var graph = document.getElementById("graph");
      graph.style.backgroundColor = "white";
      if (NodeSelected != "None") {
        graph.src = "/GetGraph?DATAname=airPressure&Nodename=" + NodeSelected;
        document.getElementById("status").innerText = "now on : " + NodeSelected + "|airPressure";
      } else {
        alert("None of node selected");
      }
    }

    function changeImage2lumen() {
      var graph = document.getElementById("graph");
      graph.style.backgroundColor = "white";
      if (NodeSelected != "None") {
        graph.src = "/GetGraph?DATAname=lumen&Nodename=" + NodeSelected;
        document.getElementById("status").innerText = "now on : " + NodeSelected + "|lumen";
      } else {
        alert("None of node selected");
      }
    }

    function changeImage2humidity() {
      var graph = document.getElementById("graph");
      graph.style.backgroundColor = "white";
      if (NodeSelected != "None") {
        graph.src = "/GetGraph?DATAname=humidity&Nodename=" + NodeSelected;
        document.getElementById("status").innerText = "now on : " + NodeSelected + "|humidity";
      } else {
        alert("None of node selected");
      }
    }

    // The entry and its label carry the same id, so a click on either picks
    // the node; the entry comes first in the document and takes the highlight.
    function nodeOnClick() {
      NodeSelected = window.event.target.id;
      var entries = document.getElementsByClassName("nodelist")[0].children;
      // The first child is the script element that wrote the entries.
      for (var i = 1; i < entries.length; i++) {
        entries[i].className = "node0";
      }
      document.getElementById(NodeSelected).className = "node1";
    }

    // Writes the entries at the parsing position; it must run while the page
    // is parsed, since a write after loading would replace the whole page.
    function Nodelist() {
      for (var i = 0; i < nodes.length; i++) {
        document.write('<a class="node0" id="' + nodes[i] + '" onclick="nodeOnClick()">' +
                       '<div class="nodeName" id="' + nodes[i] + '">' + nodes[i] + '</div></a>');
      }
    }
  </script>
</head>
<body>
  <div class="header">
    <a class="rightheader" href="setup.html"><span class="material-symbols-outlined">settings</span></a>
    <a class="newview" href="/dashboard">Dashboard: node health, zoomable charts</a>
  </div>
  <div class="box">
    <div class="column">
      <div class="leftpanel">
        <div class="title">Node list</div>
        <div class="nodelist"><script>Nodelist();</script></div>
      </div>
    </div>
    <div class="column">
      <div class="graphstatus">
        <div class="text" id="status">now on : index</div>
      </div>
      <iframe class="webview" id="graph" src="/status.html"></iframe>
      <div class="buttonlist">
        <a class="graphbutton" onclick="changeImage2Index()">Index</a>
        <a class="graphbutton" onclick="changeImage2airPressure()">airPressure</a>
        <a class="graphbutton" onclick="changeImage2lumen()">lumen</a>
        <a class="graphbutton" onclick="changeImage2humidity()">humidity</a>
      </div>
    </div>
    <div class="column"></div>
  </div>
  <div class="bottom">
    <div class="text">kiv-server: readings of the sensor nodes, live from the database</div>
  </div>
</body>
</html>
)html";

// Chart page, up to the opening of the x-axis data (and its line break).
constexpr char kGraphHead[] = R"html(<!DOCTYPE html>
<html lang="en" style="height: 100%">
<head>
  <meta charset="utf-8">
</head>
<body style="height: 100%; margin: 0">
  <div id="container" style="height: 100%"></div>
  <div id="alert" style="visibility: hidden; position: fixed; background-color: red; color: white; left: 40%; top: 45%; width: 20%; height: 10%; text-align: center; line-height: 80px"><div class="alerttext">No data!</div></div>
)html";

// ECharts from the content-delivery network alone, checked against its pin.
constexpr char kEchartsNetwork[] =
    R"html(  <script type="text/javascript" src="https://cdn.jsdelivr.net/npm/echarts@4.3.0/dist/echarts.min.js" integrity=")html" KIV_INTEGRITY_ECHARTS
    R"html(" crossorigin="anonymous"></script>
  <script type="text/javascript">
    var kivLibrarySource = window.echarts ? "network" : null;
    function kivWhenLibrary(draw) { if (window.echarts) draw(); }
  </script>
)html";

// ECharts from the content-delivery network, checked against its pin, with
// the server's copy as fallback: when the network copy fails, fails its
// check or has not run within kivLibraryWait ms, the server's copy is loaded
// and the chart is drawn with whichever copy ran first. The network copy
// loads without holding up the page, so one that never arrives costs that
// wait and no more.
constexpr char kEchartsFallback[] =
    R"html(  <script type="text/javascript">
    var kivLibraryWait = 3000;
    var kivLibrarySource = null;
    var kivLibrary = null;
    var kivDrawers = [];
    function kivWhenLibrary(draw) {
      if (kivLibrary) draw(); else kivDrawers.push(draw);
    }
    function kivLibraryArrived(source) {
      if (kivLibrary) {
        // A late second copy must not replace the one the chart was made with.
        window.echarts = kivLibrary;
        return;
      }
      if (!window.echarts) return kivLibraryFallback();
      kivLibrary = window.echarts;
      kivLibrarySource = source;
      var drawers = kivDrawers;
      kivDrawers = [];
      for (var i = 0; i < drawers.length; i++) drawers[i]();
    }
    var kivFallbackAsked = false;
    function kivLibraryFallback() {
      if (kivLibrary || kivFallbackAsked) return;
      kivFallbackAsked = true;
      var script = document.createElement("script");
      script.src = "/assets/echarts.min.js";
      script.onload = function () { kivLibraryArrived("server"); };
      document.body.appendChild(script);
    }
    setTimeout(kivLibraryFallback, kivLibraryWait);
  </script>
  <script type="text/javascript" src="https://cdn.jsdelivr.net/npm/echarts@4.3.0/dist/echarts.min.js" integrity=")html" KIV_INTEGRITY_ECHARTS
    R"html(" crossorigin="anonymous" async onload="kivLibraryArrived('network')" onerror="kivLibraryFallback()"></script>
)html";

// The server's copy of ECharts alone (assets=local).
constexpr char kEchartsLocal[] =
    R"html(  <script type="text/javascript" src="/assets/echarts.min.js"></script>
  <script type="text/javascript">
    var kivLibrarySource = window.echarts ? "server" : null;
    function kivWhenLibrary(draw) { if (window.echarts) draw(); }
  </script>
)html";

// Chart page, from the chart script to the opening of the x-axis data (and
// its line break).
constexpr char kGraphScript[] = R"html(  <script type="text/javascript">
    var dom = document.getElementById("container");
    var myChart = null;

    function kivPad(n, width) {
      var text = String(n);
      while (text.length < (width || 2)) text = "0" + text;
      return text;
    }
    function kivDay(d) {
      return d.getFullYear() + "-" + kivPad(d.getMonth() + 1) + "-" + kivPad(d.getDate());
    }
    function kivClock(d) {
      return kivPad(d.getHours()) + ":" + kivPad(d.getMinutes()) + ":" + kivPad(d.getSeconds());
    }
    // Labels in the browser's time zone: the time of day while every reading
    // falls on one day, the date and the time otherwise.
    function kivTimeLabel(value) {
      var times = option.xAxis.data;
      var d = new Date(Number(value));
      var oneDay = times.length === 0 ||
                   kivDay(new Date(Number(times[0]))) === kivDay(new Date(Number(times[times.length - 1])));
      return oneDay ? kivClock(d) : kivDay(d) + "\n" + kivClock(d);
    }
    function kivFullTime(value) {
      var d = new Date(Number(value));
      return kivDay(d) + " " + kivClock(d) + "." + kivPad(d.getMilliseconds(), 3);
    }
    function kivTooltip(points) {
      var point = points[0];
      return kivFullTime(point.name) + "<br>" + point.value;
    }

    var option = {
      tooltip: {
        trigger: "axis",
        formatter: kivTooltip
      },
      xAxis: {
        type: "category",
        data: [
)html";

// Chart page, from the closing of the x-axis data to the opening of the
// line's data.
constexpr char kGraphMiddle[] = R"html(],
        axisLabel: {
          formatter: kivTimeLabel
        }
      },
      yAxis: {
        type: "value"
      },
      series: [
        {
          data: [)html";

// Chart page, from the closing of the line's data to the end.
constexpr char kGraphTail[] = R"html(],
          type: "line"
        }
      ]
    };

    function kivHasData() {
      return option.xAxis.data[0] != null && option.series[0].data[0] != null;
    }
    var kivDrawn = false;
    function kivShow() {
      if (kivDrawn || !myChart || !kivHasData()) return;
      kivDrawn = true;
      document.getElementById("alert").style.visibility = "hidden";
      myChart.setOption(option);
      window.addEventListener("resize", function () {
        myChart.resize();
      });
    }
    // A node without readings gives empty arrays: show the notice instead,
    // whether or not the library has arrived.
    if (!kivHasData()) document.getElementById("alert").style.visibility = "visible";
)html";

// Chart page, up to the refresh interval.
constexpr char kGraphLiveHead[] = R"html(
    var kivRefreshSeconds = )html";

// Chart page, from the refresh interval to the default point cap (that of
// /GetGraph and /GetSeries without `points`).
constexpr char kGraphLiveMiddle[] = R"html(;
    var kivDefaultPoints = )html";

// The live refresh: while the page is visible it asks /GetSeries every
// kivRefreshSeconds for the readings from its newest one on ("from" counts
// that millisecond in, so the readings it already has of that millisecond
// are skipped, and none of that millisecond is missed), appends them, and
// fetches the whole series again under the point cap when it grows past it.
// Hidden, it asks nothing; shown again, it asks at once.
constexpr char kGraphLiveTail[] = R"html(;
    var kivQuery = new URLSearchParams(location.search);
    var kivPointCap = Number(kivQuery.get("points")) || kivDefaultPoints;
    var kivTimer = null;
    var kivAsking = false;
    function kivSeriesUrl(from) {
      var url = "/GetSeries?DATAname=" + encodeURIComponent(kivQuery.get("DATAname")) +
                "&Nodename=" + encodeURIComponent(kivQuery.get("Nodename"));
      if (from !== null) url += "&from=" + from;
      if (from === null && kivQuery.has("from")) url += "&from=" + encodeURIComponent(kivQuery.get("from"));
      if (from === null) url += "&points=" + kivPointCap;
      return url;
    }
    function kivAppend(series) {
      var times = option.xAxis.data;
      var values = option.series[0].data;
      var newest = times.length > 0 ? Number(times[times.length - 1]) : null;
      var known = 0;
      for (var k = times.length - 1; k >= 0 && Number(times[k]) === newest; k--) known++;
      var added = 0;
      for (var i = 0; i < series.receiveTime.length; i++) {
        var t = Number(series.receiveTime[i]);
        if (newest !== null && t < newest) continue;
        if (newest !== null && t === newest && known > 0) { known--; continue; }
        times.push(series.receiveTime[i]);
        values.push(series.values[i]);
        added++;
      }
      return added;
    }
    function kivRedraw() {
      if (kivDrawn) myChart.setOption(option); else kivShow();
    }
    function kivAsk() {
      kivTimer = null;
      if (document.hidden || kivAsking) return;
      kivAsking = true;
      var times = option.xAxis.data;
      var from = times.length > 0 ? Number(times[times.length - 1]) : null;
      fetch(kivSeriesUrl(from), { cache: "no-store" })
        .then(function (reply) { return reply.ok ? reply.json() : null; })
        .then(function (series) {
          if (!series || kivAppend(series) === 0) return;
          if (option.xAxis.data.length > kivPointCap) {
            return fetch(kivSeriesUrl(null), { cache: "no-store" })
              .then(function (reply) { return reply.ok ? reply.json() : null; })
              .then(function (whole) {
                if (!whole) return;
                option.xAxis.data = whole.receiveTime;
                option.series[0].data = whole.values;
                kivRedraw();
              });
          }
          kivRedraw();
        })
        .catch(function () {})
        .then(function () { kivAsking = false; kivSchedule(); });
    }
    function kivSchedule() {
      if (kivTimer !== null) clearTimeout(kivTimer);
      kivTimer = null;
      if (!document.hidden) kivTimer = setTimeout(kivAsk, kivRefreshSeconds * 1000);
    }
    function kivLiveStart() {
      // A page for a closed window of time ("to") has nothing new to show.
      if (kivRefreshSeconds <= 0 || kivQuery.has("to")) return;
      document.addEventListener("visibilitychange", function () {
        if (document.hidden) kivSchedule(); else kivAsk();
      });
      kivSchedule();
    }

    kivWhenLibrary(function () {
      myChart = echarts.init(dom, null, {
        renderer: "canvas",
        useDirtyRect: false
      });
      kivShow();
      kivLiveStart();
    });
  </script>
  <a id="download" download style="position: fixed; right: 8px; top: 4px; font: 12px sans-serif; color: #555">CSV</a>
  <script type="text/javascript">
    // The link downloads the readings of the node and time range shown.
    (function () {
      var shown = new URLSearchParams(window.location.search), wanted = new URLSearchParams();
      ["Nodename", "from", "to"].forEach(function (key) {
        if (shown.has(key)) wanted.set(key, shown.get(key));
      });
      wanted.set("format", "csv");
      document.getElementById("download").href = "/export?" + wanted.toString();
    })();
  </script>
</body>
</html>
)html";

// Nested rules: an inner rule applies to matches inside the outer rule's.
constexpr char kIndexCss[] = R"css(* {
  margin: 0px;
  padding: 0px;
  box-sizing: border-box;
  font-size: 24px;
}

/* Linked after the icon font's sheet, so these win over its own rule. */
.material-symbols-outlined {
  font-size: 50px;
  color: black;
  transition: 0.2s;
  font-variation-settings: "FILL" 0, "wght" 400, "GRAD" 0, "opsz" 48;

  &:hover {
    color: red;
    transition: 0.2s;
  }
}

body {
  height: 100vh;
  display: flex;
  flex-direction: column;
  align-items: stretch;

  .header {
    flex: 1;
    border: 1px solid;
    position: relative;

    /* The link to the dashboard view, at the left of the band. */
    .newview {
      position: absolute;
      left: 10px;
      top: 50%;
      transform: translateY(-50%);
      font-size: 18px;
      color: rgb(0, 0, 200);
    }

    .rightheader {
      position: absolute;
      right: 0px;
      width: 5vh;
      height: 100%;
      /* The icon is wider than the link: let it stick out to the left, not
         past the window's edge. */
      display: flex;
      justify-content: flex-end;
      text-decoration: none;
    }
  }

  .box {
    flex: 18;
    border: 1px solid;
    display: flex;
    flex-direction: row;
    align-items: stretch;

    .column {
      flex: 1;

      .leftpanel {
        width: 100%;
        height: 100%;

        .nodelist {
          margin-left: 5%;
          height: 100%;

          .node0 {
            display: flex;
            height: 34px;
            border: 1px solid;
            border-radius: 5px;
            width: 95%;
            margin-bottom: 1px;
            user-select: none;
            text-decoration: none;
            align-items: center;
            cursor: pointer;
            border-color: rgb(214, 60, 60);
            background-image: linear-gradient(to right, rgb(255, 161, 161), rgb(214, 60, 60));

            .nodeName {
              margin-left: 10px;
              display: inline-block;
            }
          }

          .node1 {
            display: flex;
            height: 34px;
            border: 1px solid;
            border-radius: 5px;
            width: 95%;
            margin-bottom: 1px;
            user-select: none;
            text-decoration: none;
            align-items: center;
            cursor: pointer;
            border-color: rgb(36, 187, 36);
            background-image: linear-gradient(to right, rgb(161, 255, 161), rgb(36, 187, 36));

            .nodeName {
              margin-left: 20px;
              display: inline-block;
            }
          }
        }
      }

      .title {
        height: 5%;
        padding-top: 3%;
        text-align: center;
      }
    }

    /* The wide middle column: status line, frame and buttons. */
    .column:nth-child(2) {
      flex: 5;
      display: flex;
      flex-direction: column;

      .graphstatus {
        flex: 1;
        border: 1px solid;
        display: flex;
        justify-content: center;
        align-items: center;

        .text {
          text-align: center;
        }
      }

      .webview {
        flex: 18;
        border: 1px solid;
        width: 100%;
        background-color: black;
      }

      .buttonlist {
        flex: 1;
        border: 1px solid;
        display: flex;

        .graphbutton {
          flex: 1;
          display: flex;
          justify-content: center;
          align-items: center;
          height: 100%;
          border: 1px solid;
          background-color: rgb(0, 0, 0);
          color: rgb(255, 255, 255);
          text-align: center;
          text-decoration: none;
          user-select: none;
          cursor: pointer;
        }
      }
    }
  }

  .bottom {
    flex: 1;
    border: 1px solid;
  }

  .inputview {
    height: 100vh;
    display: flex;
    flex-direction: column;
    justify-content: center;
    align-items: center;

    .inputview2 {
      display: flex;
      justify-content: center;

      .return {
        display: inline-block;
        user-select: none;
        border: 1px solid;
        border-radius: 3px;
        background-color: rgb(240, 240, 240);
        width: max-content;
        margin-top: 10px;
        margin-left: 10px;
        text-decoration: none;
        color: black;
      }
    }
  }
}

.statusbox {
  height: 100%;

  .left {
    float: left;
    height: 100%;
    width: 50%;
    background-color: black;
  }

  .right {
    float: right;
    height: 100%;
    width: 50%;
    background-color: black;
  }
}
)css";

constexpr char kStatusHtml[] = R"html(<html>
<head>
  <link rel="stylesheet" href="index.css">
</head>
<body>
  <div class="statusbox">
    <iframe src="/GetstatusLeft" class="left" frameborder="0" onload="if (this.contentDocument &amp;&amp; this.contentDocument.body) this.contentDocument.body.style.color = 'white'"></iframe>
    <iframe src="/GetstatusRight" class="right" frameborder="0" onload="if (this.contentDocument &amp;&amp; this.contentDocument.body) this.contentDocument.body.style.color = 'white'"></iframe>
  </div>
  <script>
    var kivRefreshSeconds = )html";

// Status frame page, from the refresh interval to the end. While the page is
// visible both reports are fetched again every kivRefreshSeconds and their
// text replaced in place (a reload of the frames would blink); a failed fetch
// leaves the text shown. Hidden, it asks nothing; shown again, it asks at once.
constexpr char kStatusTail[] = R"html(;
    var kivTimer = null;
    function kivRefreshReports() {
      var frames = document.querySelectorAll(".statusbox iframe");
      Array.prototype.forEach.call(frames, function (frame) {
        fetch(frame.getAttribute("src"), { cache: "no-store" })
          .then(function (reply) { return reply.ok ? reply.text() : null; })
          .then(function (text) {
            var doc = frame.contentDocument;
            if (text === null || !doc || !doc.body) return;
            var shown = doc.body.querySelector("pre") || doc.body;
            if (shown.textContent !== text) shown.textContent = text;
          })
          .catch(function () {});
      });
    }
    function kivSchedule() {
      if (kivTimer !== null) clearTimeout(kivTimer);
      kivTimer = null;
      if (kivRefreshSeconds > 0 && !document.hidden) {
        kivTimer = setTimeout(function () {
          kivTimer = null;
          kivRefreshReports();
          kivSchedule();
        }, kivRefreshSeconds * 1000);
      }
    }
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden && kivRefreshSeconds > 0) kivRefreshReports();
      kivSchedule();
    });
    kivSchedule();
  </script>
</body>
</html>
)html";

constexpr char kSetupHtml[] = R"html(<!DOCTYPE html>
<html lang="cn">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <link rel="stylesheet" href="index.css">
  <title>setup</title>
</head>
<body>
  <div class="inputview">
    <div class="inputview2">
      <form action="/postSetup" method="post" class="formdiv">
        <label for="serverPort">服务器聆听端口:</label><input type="text" id="serverPort" name="serverPort" required><br>
        <label for="SQLserverIP">SQL服务器域名:</label><input type="text" id="SQLserverIP" name="SQLserverip" required><br>
        <label for="SQLserverPort">SQL服务器端口:</label><input type="text" id="SQLserverPort" name="SQLserverPort" required><br>
        <label for="username">SQL服务器账号:</label><input type="text" id="username" name="username" required><br>
        <label for="password">SQL服务器密码:</label><input type="password" id="password" name="password" required><br>
        <input type="submit" value="提交" class="inputbutton">
        <a class="return" href="/">返回主页</a>
      </form>
    </div>
  </div>
</body>
</html>
)html";

}  // namespace

std::string getIndexHTML(std::string Nodelist, const PageSettings& settings) {
  const char* icon = !settings.networkCopies ? kIconLocal
                     : settings.serverCopies ? kIconFallback
                                             : kIconNetwork;
  return kIndexTop + (icon + (kIndexHead + std::move(Nodelist) + kIndexTail));
}

std::string getGraphContent(std::string x, std::string y, const PageSettings& settings) {
  const char* library = !settings.networkCopies ? kEchartsLocal
                        : settings.serverCopies ? kEchartsFallback
                                                : kEchartsNetwork;
  return kGraphHead +
         (library + (kGraphScript + std::move(x) + kGraphMiddle + std::move(y) + kGraphTail +
                     kGraphLiveHead + std::to_string(settings.refreshSeconds) + kGraphLiveMiddle +
                     std::to_string(kChartPoints) + kGraphLiveTail));
}

std::string getIndexCSS() { return kIndexCss; }

std::string getStatusHTML(const PageSettings& settings) {
  return kStatusHtml + (std::to_string(settings.refreshSeconds) + kStatusTail);
}

std::string getSetupHTML() { return kSetupHtml; }
