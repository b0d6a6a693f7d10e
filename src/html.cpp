#include "html.h"

#include <utility>

namespace {

// Dashboard, up to the opening of the node-name array; the list follows.
constexpr char kIndexHead[] = R"html(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>kiv html</title>
  <link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Material+Symbols+Outlined:opsz,wght,FILL,GRAD@20..48,100..700,0..1,-50..200">
  <link rel="stylesheet" href="index.css">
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
  <script type="text/javascript" src="https://cdn.jsdelivr.net/npm/echarts@4.3.0/dist/echarts.min.js"></script>
  <script type="text/javascript">
    var dom = document.getElementById("container");
    var myChart = echarts.init(dom, null, {
      renderer: "canvas",
      useDirtyRect: false
    });
    var option = {
      xAxis: {
        type: "category",
        data: [
)html";

// Chart page, from the closing of the x-axis data to the opening of the
// line's data.
constexpr char kGraphMiddle[] = R"html(]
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

    // A node without readings gives empty arrays: show the notice instead.
    if (option.xAxis.data[0] != null && option.series[0].data[0] != null) {
      myChart.setOption(option);
      window.addEventListener("resize", function () {
        myChart.resize();
      });
    } else {
      document.getElementById("alert").style.visibility = "visible";
    }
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

std::string getIndexHTML(std::string Nodelist) {
  return kIndexHead + std::move(Nodelist) + kIndexTail;
}

std::string getGraphContent(std::string x, std::string y) {
  return kGraphHead + std::move(x) + kGraphMiddle + std::move(y) + kGraphTail;
}

std::string getIndexCSS() { return kIndexCss; }

std::string getStatusHTML() { return kStatusHtml; }

std::string getSetupHTML() { return kSetupHtml; }
