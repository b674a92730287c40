import flash.display.Loader;
import flash.display.Shape;
import flash.display.Sprite;
import flash.events.DataEvent;
import flash.events.Event;
import flash.events.IOErrorEvent;
import flash.events.SecurityErrorEvent;
import flash.events.TimerEvent;
import flash.net.URLRequest;
import flash.text.TextField;
import flash.text.TextFormat;
import flash.utils.Timer;

/**
	The demo game: what the throw-away game server hands out as "/play.swf/lang=ru". It shows that
	a game reached the player through the launcher: a title, the time it has been running, the
	display rate the boot movie reports, one picture from the resource pack and one that only the
	asset origin has, both through the launcher's asset server. Every event is one trace line
	starting with "demo game:", so a run can be followed in the projector's trace log.

	The boot movie loads it without a loader context, so it shares the boot movie's Haxe classes,
	which were compiled without most of Haxe's library: it uses the player's own trace, Number()
	and getTimer() instead of Haxe's trace, Std and Lib.
**/
@:keep
class DemoGame extends Sprite {
	// The launcher's asset server; "/resources/" is how the game names its resource files.
	static inline var ASSETS = "http://127.0.0.1:18192/resources/";
	// In the resource pack (tools/game-server/demo-assets).
	static inline var PACK_IMAGE = "images/emblem.png";
	// Only on the asset origin (tools/game-server/origin-assets), reached through the proxy.
	static inline var ORIGIN_IMAGE = "images/banner.png";

	var startedAt:Int = 0;
	var clock:TextField;
	var rates:TextField;
	var spinner:Shape;

	public function new() {
		super();
		if (stage != null)
			start(null);
		else
			addEventListener(Event.ADDED_TO_STAGE, start);
	}

	static function say(text:String):Void {
		untyped __global__["trace"]("demo game: " + text);
	}

	static inline function now():Int {
		return untyped __global__["flash.utils.getTimer"]();
	}

	function start(event:Event):Void {
		startedAt = now();
		drawBackground();
		// Below the launcher's frame-rate overlay, which takes the top left corner in check runs.
		label("Lorn Merva — demo game", 40, 100, 34, 0xF2B632);
		label("Game movie " + loaderInfo.url, 40, 154, 16, 0xD8D8D8);
		clock = label("", 40, 190, 22, 0xFFFFFF);
		rates = label("", 40, 224, 16, 0xB8C8D8);
		spinner = new Shape();
		spinner.graphics.beginFill(0xF2B632);
		spinner.graphics.drawRect(-18, -18, 36, 36);
		spinner.graphics.endFill();
		spinner.x = 940;
		spinner.y = 60;
		addChild(spinner);

		label("From the resource pack:", 40, 290, 16, 0xD8D8D8);
		label("From the asset origin:", 360, 290, 16, 0xD8D8D8);
		load(PACK_IMAGE, 40, 320);
		load(ORIGIN_IMAGE, 360, 320);

		say("started " + loaderInfo.url + " display rate " + displayRate() + " stage frame rate " + stage.frameRate);
		stageTexts();
		// The launcher's overlay (frame-rate check runs) shows its results a second or two after the
		// game has started; report it again once it surely does.
		var later = new Timer(5000, 1);
		later.addEventListener(TimerEvent.TIMER, function(_) stageTexts());
		later.start();
		addEventListener(Event.ENTER_FRAME, frame);
	}

	function drawBackground():Void {
		graphics.beginFill(0x1B2430);
		graphics.drawRect(0, 0, 1024, 768);
		graphics.endFill();
		graphics.beginFill(0x243447);
		graphics.drawRect(0, 270, 1024, 4);
		graphics.endFill();
	}

	function label(text:String, x:Float, y:Float, size:Int, colour:Int):TextField {
		var field = new TextField();
		field.defaultTextFormat = new TextFormat("_sans", size, colour);
		field.selectable = false;
		field.mouseEnabled = false;
		field.width = 900;
		field.height = size * 1.6;
		field.x = x;
		field.y = y;
		field.text = text;
		addChild(field);
		return field;
	}

	// The boot movie answers this stage event synchronously when the launcher serves it.
	function displayRate():String {
		var query = new DataEvent("vintroQueryDisplayRate", false, false, "unknown");
		stage.dispatchEvent(query);
		return query.data;
	}

	function load(path:String, x:Float, y:Float):Void {
		var url = ASSETS + path;
		var where = url.substring(url.indexOf("/", "http://".length));
		var loader = new Loader();
		loader.x = x;
		loader.y = y;
		var info = loader.contentLoaderInfo;
		info.addEventListener(Event.COMPLETE, function(_) {
			say("asset " + where + " " + info.width + "x" + info.height);
		});
		var failed = function(event:Event) {
			say("asset " + where + " failed " + untyped event.text);
			label("(" + where + " did not load)", x, y, 14, 0xFF8080);
		};
		info.addEventListener(IOErrorEvent.IO_ERROR, failed);
		info.addEventListener(SecurityErrorEvent.SECURITY_ERROR, failed);
		addChild(loader);
		loader.load(new URLRequest(url));
	}

	function frame(event:Event):Void {
		var ms = now() - startedAt;
		var tenths = Math.floor(ms / 100);
		var seconds = Math.floor(tenths / 10);
		var minutes = Math.floor(seconds / 60);
		var s = seconds - minutes * 60;
		clock.text = "Running " + minutes + ":" + (s < 10 ? "0" : "") + s + "." + (tenths - seconds * 10);
		var display = displayRate();
		rates.text = (display == "unknown" ? "Display rate unknown (no launcher)" : "Display rate " + display + " Hz")
			+ ", stage frame rate " + stage.frameRate;
		spinner.rotation = (ms / 10) % 360;
	}

	// Text that something else put on the stage above the game (the game's own is inside this
	// sprite): the launcher's frame-rate overlay.
	function stageTexts():Void {
		for (i in 0...stage.numChildren) {
			var child = stage.getChildAt(i);
			if (untyped __is__(child, TextField))
				say("stage text " + (cast child : TextField).text.split("\n").join(" | "));
		}
	}
}
